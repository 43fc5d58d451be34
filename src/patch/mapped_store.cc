#include "patch/mapped_store.h"

#include <algorithm>
#include <cstring>

#include "system/fault_guard.h"
#include "system/io_failure.h"
#include "system/mapping.h"

namespace mervane {

void MappedStore::undoCutStore(char* at, std::int64_t offset,
                               std::int64_t now) {
  // A fault while undoing means a further cut: nothing of the store is left
  // past that.
  storing_at_ = -1;
  faultFence();
  undo(at, offset, n_, now);
  failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
}

void MappedStore::undo(char* at, std::int64_t offset, std::size_t landed,
                       std::int64_t now) const {
  const auto page = static_cast<std::int64_t>(pageSize());
  // Past the page that holds the end, the cut took the pages.
  const std::int64_t reachable = (now + page - 1) / page * page;
  const char* const original = target_.original();
  for (std::size_t i = 0; i < landed; ++i) {
    const std::int64_t byte = offset + static_cast<std::int64_t>(i);
    if (byte >= reachable) break;
    if (!replace_fixed_.empty() && replace_fixed_[i] == '\0') continue;
    at[i] = byte < now ? original[i] : '\0';
  }
  faultFence();
}

void MappedStore::undoGuarded(const MappedWindow& window, std::int64_t offset,
                              std::size_t landed, std::int64_t now) const {
  if (!armFaultGuard(window.bytes(), window.length())) return;
  if (MERVANE_SET_FAULT_RETURN_POINT() == 0)
    undo(window.bytes() + (offset - window.offset()), offset, landed, now);
  disarmFaultGuard();
}

MappedStore::Recovery MappedStore::recover(const MappedWindow& window,
                                           std::int64_t resume_at) {
  const std::int64_t storing = storing_at_;
  const std::size_t stored = stored_;
  storing_at_ = -1;
  const std::int64_t now = target_.sizeNow();
  if (now < size_) {
    if (storing >= 0) undoGuarded(window, storing, stored, now);
    failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
  }
  // The page could not be had: a full disk under a hole, an I/O error. With
  // nothing of the replacement in place, the copies find it again.
  if (storing < 0) return {resume_at};
  if (stored == 0) return {storing};
  // Its first page landed (a page cleaned for writing back between taking
  // it and the store): writing the rest tells why, or makes it whole.
  target_.writeReplacement(storing, stored);
  return {storing + 1, storing};
}

}  // namespace mervane
