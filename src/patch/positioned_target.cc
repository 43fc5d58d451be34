#include "patch/positioned_target.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace mervane {

bool PositionedTarget::matches(const char* bytes) const {
  if (find_fixed_.empty())
    return std::memcmp(bytes, find_.data(), find_.size()) == 0;
  for (std::size_t i = 0; i < find_.size(); ++i)
    if (find_fixed_[i] != '\0' && bytes[i] != find_[i]) return false;
  return true;
}

void PositionedTarget::holdMatch(const char* bytes) {
  const std::size_t n = find_.size();
  std::memcpy(held_match_, bytes, n);
  for (std::size_t i = 0; i < n; ++i)
    held_replacement_[i] = replace_fixed_.empty() || replace_fixed_[i] != '\0'
                               ? replace_[i]
                               : bytes[i];
}

bool PositionedTarget::readBack(std::int64_t offset, char* into) {
  const Transferred read = transferRead(file_, into, find_.size(), offset);
  if (read.error) failIo(IoOp::kTargetRead, read.error);
  if (!matches(into)) return false;
  if (wildcards_) holdMatch(into);
  return true;
}

void PositionedTarget::writeReplacement(std::int64_t offset, std::size_t from) {
  if (may_be_cut_) learnDataUpTo(offset);
  const Transferred moved =
      transferWrite(file_, replacement() + from, replace_.size() - from,
                    offset + static_cast<std::int64_t>(from));
  if (moved.error) {
    rollBack(offset, from + moved.bytes);
    failIo(IoOp::kTargetWrite, moved.error);
  }
  // A cut that lands before the write is seen only now: the write has then
  // made the file long again, up to the replacement's end. One that lands
  // after it, into it, is seen too. A cut behind the replacement leaves it
  // in the file, and a later read finds the new end.
  if (!may_be_cut_) return;
  const std::int64_t end = offset + static_cast<std::int64_t>(replace_.size());
  const std::int64_t now = sizeNow();
  if (now > end || now >= found_size_) return;
  if (now == end) {
    takeBackExtension(offset);
  } else if (now > offset) {
    rollBack(offset, static_cast<std::size_t>(now - offset));
  }
  failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
}

void PositionedTarget::learnDataUpTo(std::int64_t offset) {
  if (data_from_ <= offset && offset < data_to_) return;
  if (data_to_ == 0) {
    data_to_ = nextHole(file_, 0, IoOp::kTargetHoles);
    if (offset < data_to_) return;
  }
  data_from_ = offset;
  data_to_ = std::max(offset, nextHole(file_, offset, IoOp::kTargetHoles));
}

void PositionedTarget::takeBackExtension(std::int64_t offset) const {
  // Where the file held data from data_from_ up to the replacement, the
  // first hole after data_from_ is the cut's: it begins at or past the
  // length the cut left. The write may also have landed inside a file cut
  // to just its end, so nothing before `offset` is taken unless the system
  // shows it as the write's: after the hole, zeros up to the replacement,
  // where the file the run found held the find bytes read back a moment
  // ago. The zeros a cut leaves in its last block stay.
  std::int64_t end = offset;
  const std::int64_t hole =
      data_from_ < offset ? nextHole(file_, data_from_, IoOp::kTargetHoles)
                          : kNoOffset;
  const std::int64_t data =
      hole != kNoOffset && hole < offset ? tryNextData(file_, hole) : kNoOffset;
  // The data after the hole is the block that the write gave storage to.
  constexpr std::int64_t kMostZerosRead = std::int64_t{1} << 16;
  if (data != kNoOffset && data <= offset && offset - data <= kMostZerosRead) {
    const auto length = static_cast<std::size_t>(offset - data);
    const auto zeros = std::make_unique<char[]>(length + 1);
    const auto read = std::make_unique<char[]>(length + 1);
    if (!transferRead(file_, read.get(), length, data).error &&
        std::memcmp(read.get(), zeros.get(), length) == 0)
      end = hole;
  }
  // Another process that has written past the replacement since owns what
  // is there: the file is then left as it is.
  if (sizeNow() == offset + static_cast<std::int64_t>(replace_.size()))
    trySetLength(file_, end);
}

void PositionedTarget::rollBack(std::int64_t offset, std::size_t landed) const {
  if (landed == 0) return;
  transferWrite(file_, original(), landed, offset);
}

std::int64_t PositionedTarget::sizeNow() const {
  return fileSize(file_, IoOp::kTargetSize);
}

void PositionedTarget::failIfCutBefore(std::int64_t end) const {
  if (sizeNow() < end) failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
}

}  // namespace mervane
