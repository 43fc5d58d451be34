// The parts of the platform layer that every system shares, built on its
// transfer loop, its closeNative(), tryOpenFile() and standardNative().
#include "system/platform.h"

#include <new>
#include <string>
#include <utility>

namespace mervane {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (valid()) closeNative(native_);
    native_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  // What an early end left open: a failure here has no one to tell.
  if (valid()) closeNative(native_);
}

void FileHandle::close(IoOp op) {
  if (const IoError error = closeNative(release())) failIo(op, error);
}

FileHandle::Native FileHandle::release() {
  return std::exchange(native_, kInvalid);
}

namespace {

// Never released, and kept out of the heap: the report of a failed
// allocation is written through it.
template <StandardStream kStream>
const FileHandle& standardStream() {
  alignas(FileHandle) static unsigned char storage[sizeof(FileHandle)];
  static const FileHandle* const handle =
      new (storage) FileHandle(standardNative(kStream));
  return *handle;
}

}  // namespace

const FileHandle& standardOutput() {
  return standardStream<StandardStream::kOutput>();
}

const FileHandle& standardError() {
  return standardStream<StandardStream::kError>();
}

FileHandle openFile(const std::string& path, OpenMode mode, IoOp op) {
  OpenAttempt opened = tryOpenFile(path, mode);
  if (opened.error) failIo(op, opened.error);
  return std::move(opened.file);
}

void readExactlyAt(const FileHandle& file, char* buffer, std::size_t length,
                   std::int64_t offset, IoOp op) {
  const Transferred moved = transferRead(file, buffer, length, offset);
  if (moved.error) failIo(op, moved.error);
}

void lockExclusive(const FileHandle& file, IoOp op) {
  if (const IoError error = tryLockExclusive(file)) failIo(op, error);
}

void truncateToEmpty(const FileHandle& file, IoOp op) {
  if (const IoError error = tryTruncateToEmpty(file)) failIo(op, error);
}

void writeAll(const FileHandle& file, const char* data, std::size_t length,
              IoOp op) {
  const Transferred moved = transferWrite(file, data, length, kNoOffset);
  if (moved.error) failIo(op, moved.error);
}

}  // namespace mervane
