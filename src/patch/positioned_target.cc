#include "patch/positioned_target.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "system/mapping.h"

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
  const std::int64_t end = offset + static_cast<std::int64_t>(replace_.size());
  if (may_be_cut_) {
    const StorageUse before = storageUse(file_, IoOp::kTargetSize);
    if (before.size < end) failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
    noteStorage(before.blocks);
    learnDataUpTo(offset);
  }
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
  const StorageUse after = storageUse(file_, IoOp::kTargetSize);
  if (after.size > end || after.size >= found_size_) {
    noteStorage(after.blocks);
    return;
  }
  if (after.size == end) {
    takeBackExtension(offset);
  } else if (after.size > offset) {
    rollBack(offset, static_cast<std::size_t>(after.size - offset));
  }
  failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
}

void PositionedTarget::noteStorage(std::int64_t blocks) {
  // Storage taken (a write into a hole) leaves what is known true.
  if (blocks < blocks_seen_) data_to_ = kNoOffset;
  blocks_seen_ = blocks;
}

void PositionedTarget::learnDataUpTo(std::int64_t offset) {
  if (data_to_ != kNoOffset && data_from_ <= offset && offset < data_to_)
    return;
  // The stretches of data are walked from the last one known (the writes
  // come in increasing offsets), else from the file's start: a file with
  // no hole is asked once, and one with holes once for each.
  std::int64_t at = data_to_ != kNoOffset && data_to_ <= offset ? data_to_ : 0;
  data_from_ = data_to_ = offset;
  for (;;) {
    const std::int64_t hole = nextHole(file_, at, IoOp::kTargetHoles);
    if (hole == kNoOffset) return;
    if (hole > at) {
      // Data from `at` up to the hole.
      if (offset < hole) {
        data_from_ = at;
        data_to_ = hole;
        return;
      }
      at = hole;
    }
    const std::int64_t data = tryNextData(file_, at);
    if (data == kNoOffset || data > offset) return;
    at = data;
  }
}

std::int64_t PositionedTarget::cutShownBefore(std::int64_t offset) const {
  // The file held data from data_from_ up to the replacement just before
  // the write, so a hole there now is the cut's, and begins at or past the
  // length the cut left. After it, the block that the write gave storage
  // to holds zeros up to the replacement; anything else there means the
  // hole is not the cut's alone (one punched as the write began), and the
  // file is not cut on its word.
  if (data_from_ >= offset) return kNoOffset;
  const std::int64_t hole = nextHole(file_, data_from_, IoOp::kTargetHoles);
  if (hole == kNoOffset || hole >= offset) return kNoOffset;
  const std::int64_t data = tryNextData(file_, hole);
  constexpr std::int64_t kMostZerosRead = std::int64_t{1} << 16;
  if (data == kNoOffset || data > offset || offset - data > kMostZerosRead)
    return kNoOffset;
  const auto length = static_cast<std::size_t>(offset - data);
  const auto zeros = std::make_unique<char[]>(length + 1);
  const auto read = std::make_unique<char[]>(length + 1);
  if (transferRead(file_, read.get(), length, data).error ||
      std::memcmp(read.get(), zeros.get(), length) != 0)
    return kNoOffset;
  // Another process that has written into the hole since owns what it
  // wrote.
  if (tryNextData(file_, hole) != data) return kNoOffset;
  return hole;
}

void PositionedTarget::takeBackExtension(std::int64_t offset) const {
  const auto n = static_cast<std::int64_t>(replace_.size());
  const std::int64_t cut_to = cutShownBefore(offset);
  // Another process that has written past the replacement since owns what
  // is there: the file then keeps its length.
  if (cut_to != kNoOffset && sizeNow() == offset + n &&
      trySetLength(file_, cut_to))
    return;
  // The cut may have landed anywhere from the last look up to the
  // replacement's end: the file keeps that length, with the find bytes
  // back, never shorter than the cut left it.
  const std::int64_t now = sizeNow();
  if (now > offset)
    rollBack(offset, static_cast<std::size_t>(std::min(n, now - offset)));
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
