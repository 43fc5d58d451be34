/*
 * Commits both pages in one allocation, then makes the second inaccessible.
 */
#include <windows.h>

#include <cstdlib>

#include "system/mapping.h"
#include "unit_support/guarded_page.h"

namespace mervane {

GuardedPage::GuardedPage() : size_(pageSize()) {
  void* const pages = ::VirtualAlloc(nullptr, 2 * size_,
                                     MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (pages == nullptr) std::abort();
  pages_ = static_cast<char*>(pages);
  // VirtualProtect fails without a place to store the old protection.
  DWORD old;
  if (!::VirtualProtect(pages_ + size_, size_, PAGE_NOACCESS, &old))
    std::abort();
}

// MEM_RELEASE requires size 0 and frees the whole reservation.
GuardedPage::~GuardedPage() { ::VirtualFree(pages_, 0, MEM_RELEASE); }

}  // namespace mervane
