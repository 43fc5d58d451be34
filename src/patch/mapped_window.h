// One mapped window of the target: a shared mapping of a stretch of the
// file, for reading and writing, with the fault guard armed over it, so that
// a SIGBUS inside it (the file cut short under it, a page that cannot be
// had) jumps back to the caller's return point instead of ending the process.
// It maps and arms when it is made, and disarms and unmaps when it goes:
//
//   {
//     const MappedWindow window(target, start, end);
//     if (window.mapped()) searchWindow(window);  // sets the return point
//   }  // unmapped here
//
// Its destructor is not trivial, so it must never live between a return
// point and the accesses the guard covers (system/fault_guard.h): it is
// owned by the caller of the function that sets the return point. The guard
// covers one range at a time, so at most one window exists at a time.
#ifndef MERVANE_PATCH_MAPPED_WINDOW_H_
#define MERVANE_PATCH_MAPPED_WINDOW_H_

#include <cstddef>
#include <cstdint>

#include "system/mapping.h"
#include "system/platform.h"

namespace mervane {

class MappedWindow {
 public:
  enum class Access { kReadWrite, kRead };

  // Maps the bytes of `file` from the page edge at or before `start` up to
  // `end`. Where the system refuses the mapping, or the guard cannot be
  // armed, the window is left unmapped: the caller reads copies instead.
  // One for reading alone (kRead) takes a file opened to read.
  // REQUIRES: 0 <= start < end <= the file's size.
  MappedWindow(const FileHandle& file, std::int64_t start, std::int64_t end,
               Access access = Access::kReadWrite);
  // Disarms the guard, hands the stores to the file where the system needs
  // that (flushMapped) and unmaps; a failure of either ends the run.
  ~MappedWindow();
  MappedWindow(const MappedWindow&) = delete;
  MappedWindow& operator=(const MappedWindow&) = delete;

  bool mapped() const { return bytes_ != nullptr; }
  // The mapped bytes: bytes()[i] is the file's byte at offset() + i, for i
  // below length().
  char* bytes() const { return bytes_; }
  std::int64_t offset() const { return offset_; }
  std::size_t length() const { return length_; }

 private:
  char* bytes_ = nullptr;
  std::int64_t offset_ = 0;
  std::size_t length_ = 0;
  bool writable_ = true;
};

// Whether the `n` bytes at file offset `offset` lie in two pages, which a
// mapping of them stores one at a time.
inline bool spansPageEdge(std::int64_t offset, std::size_t n) {
  const auto page = static_cast<std::int64_t>(pageSize());
  return offset % page + static_cast<std::int64_t>(n) > page;
}

}  // namespace mervane

#endif  // MERVANE_PATCH_MAPPED_WINDOW_H_
