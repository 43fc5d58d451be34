// The parts of the platform layer that every system shares, built on its
// transfer loop.
#include "system/platform.h"

namespace mervane {

void readExactlyAt(const FileHandle& file, char* buffer, std::size_t length,
                   std::int64_t offset, IoOp op) {
  const Transferred moved = transferRead(file, buffer, length, offset);
  if (moved.error) failIo(op, moved.error);
}

void writeAll(const FileHandle& file, const char* data, std::size_t length,
              IoOp op) {
  const Transferred moved = transferWrite(file, data, length, kNoOffset);
  if (moved.error) failIo(op, moved.error);
}

}  // namespace mervane
