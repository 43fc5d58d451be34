// Test support: one page of memory followed by one that no access may
// touch, so that a read past the bytes a test hands out faults at once.
#ifndef MERVANE_TESTS_UNIT_SUPPORT_GUARDED_PAGE_H_
#define MERVANE_TESTS_UNIT_SUPPORT_GUARDED_PAGE_H_

#include <cstddef>

namespace mervane {

class GuardedPage {
 public:
  GuardedPage();  // a failure ends the test program
  ~GuardedPage();
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  std::size_t size() const { return size_; }
  // The last `length` bytes of the readable page.
  // REQUIRES: length <= size()
  char* last(std::size_t length) const { return pages_ + size_ - length; }

 private:
  char* pages_;
  std::size_t size_;
};

}  // namespace mervane

#endif  // MERVANE_TESTS_UNIT_SUPPORT_GUARDED_PAGE_H_
