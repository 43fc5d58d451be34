/*
 * Maps both pages in one call, so they are sure to be adjacent, then takes all access from the
 * second.
 */
#include <sys/mman.h>

#include <cstdlib>

#include "system/mapping.h"
#include "unit_support/guarded_page.h"

namespace mervane {

GuardedPage::GuardedPage() : size_(pageSize()) {
  void* const pages = ::mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) std::abort();
  pages_ = static_cast<char*>(pages);
  if (::mprotect(pages_ + size_, size_, PROT_NONE) != 0) std::abort();
}

// One call unmaps both pages, whatever their protection.
GuardedPage::~GuardedPage() { ::munmap(pages_, 2 * size_); }

}  // namespace mervane
