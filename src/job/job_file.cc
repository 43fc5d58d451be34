#include "job/job_file.h"

namespace mervane {

int JobFileReader::peekByte() {
  if (pos_ == end_) {
    end_ = readSome(file_, buffer_.data(), buffer_.size(), IoOp::kJobRead);
    pos_ = 0;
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
