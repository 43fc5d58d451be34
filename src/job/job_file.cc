#include "job/job_file.h"

#include <string_view>

#include "system/run_end.h"

namespace mervane {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

JobFileReader::JobFileReader(const FileHandle& file)
    : file_(file),
      buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {
  // Reads until the mark could be whole, for a pipe that delivers the
  // first bytes in pieces.
  while (end_ < kByteOrderMark.size()) {
    const std::size_t got = readSome(file_, buffer_.get() + end_,
                                     kBufferSize - end_, IoOp::kJobRead);
    stopIfRequested();
    if (got == 0) break;
    end_ += got;
  }
  if (std::string_view(buffer_.get(), end_).starts_with(kByteOrderMark))
    pos_ = kByteOrderMark.size();
}

int JobFileReader::peekByte() {
  if (pos_ == end_) {
    end_ = readSome(file_, buffer_.get(), kBufferSize, IoOp::kJobRead);
    pos_ = 0;
    stopIfRequested();
    if (end_ == 0) return -1;
  }
  return static_cast<unsigned char>(buffer_[pos_]);
}

int JobFileReader::nextByte() {
  const int byte = peekByte();
  if (byte >= 0) ++pos_;
  return byte;
}

JobValue JobFileReader::readValue() {
  JobValue value;
  for (;;) {
    const int byte = nextByte();
    if (byte < 0 || byte == '\n') return value;
    if (byte == '\r') {
      if (peekByte() == '\n') ++pos_;
      return value;
    }
    if (value.bytes.full()) {
      value.was_cut = true;
    } else {
      const char c = static_cast<char>(byte);
      value.bytes.append({&c, 1});
    }
  }
}

}  // namespace mervane
