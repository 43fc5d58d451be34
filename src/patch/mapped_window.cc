#include "patch/mapped_window.h"

#include <cassert>

#include "system/fault_guard.h"
#include "system/mapping.h"

namespace mervane {

MappedWindow::MappedWindow(const FileHandle& file, std::int64_t start,
                           std::int64_t end, Access access)
    : writable_(access == Access::kReadWrite) {
  assert(0 <= start && start < end);
  const auto page = static_cast<std::int64_t>(pageSize());
  offset_ = start - start % page;
  length_ = static_cast<std::size_t>(end - offset_);
  char* const bytes = writable_ ? mapShared(file, offset_, length_)
                                : mapForReading(file, offset_, length_);
  if (bytes == nullptr) return;
  if (!armFaultGuard(bytes, length_)) {
    // Unguarded, a fault in it would end the process without a report.
    unmap(bytes, length_, IoOp::kTargetUnmap);
    return;
  }
  bytes_ = bytes;
}

MappedWindow::~MappedWindow() {
  if (bytes_ == nullptr) return;
  disarmFaultGuard();
  if (writable_) flushMapped(bytes_, length_, IoOp::kTargetSync);
  unmap(bytes_, length_, IoOp::kTargetUnmap);
}

}  // namespace mervane
