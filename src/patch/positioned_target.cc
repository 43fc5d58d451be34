#include "patch/positioned_target.h"

#include <cstring>

namespace mervane {

bool PositionedTarget::readBack(std::int64_t offset, char* into) const {
  const Transferred read = transferRead(file_, into, find_.size(), offset);
  if (read.error) failIo(IoOp::kTargetRead, read.error);
  return std::memcmp(into, find_.data(), find_.size()) == 0;
}

void PositionedTarget::writeReplacement(std::int64_t offset,
                                        std::size_t from) const {
  const Transferred moved =
      transferWrite(file_, replace_.data() + from, replace_.size() - from,
                    offset + static_cast<std::int64_t>(from));
  if (moved.error) {
    rollBack(offset, from + moved.bytes);
    failIo(IoOp::kTargetWrite, moved.error);
  }
}

void PositionedTarget::rollBack(std::int64_t offset, std::size_t landed) const {
  if (landed == 0) return;
  transferWrite(file_, find_.data(), landed, offset);
}

std::int64_t PositionedTarget::sizeNow() const {
  return fileSize(file_, IoOp::kTargetSize);
}

void PositionedTarget::failIfCutBefore(std::int64_t end) const {
  if (sizeNow() < end) failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
}

}  // namespace mervane
