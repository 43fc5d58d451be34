// Reads the values of a job file, one per line. A line ends at LF, at CR, or
// at CR LF taken together; LF CR is two line ends. A value is the line's
// bytes exactly as stored, NUL included, cut to its first 255 bytes; the rest
// of a longer line is skipped. Past the end of the file every value is empty.
#ifndef MERVANE_JOB_JOB_FILE_H_
#define MERVANE_JOB_JOB_FILE_H_

#include <array>
#include <cstddef>

#include "common/bounded_string.h"
#include "common/platform.h"

namespace mervane {

struct JobValue {
  BoundedString bytes;
  bool was_cut = false;  // the line held more than 255 bytes
};

class JobFileReader {
 public:
  // `file` stays owned by the caller and must outlive the reader.
  explicit JobFileReader(const FileHandle& file) : file_(file) {}

  JobValue readValue();

 private:
  // Returns the next byte, or -1 at the end of the file.
  int nextByte();
  int peekByte();

  const FileHandle& file_;
  std::array<char, 256> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mervane

#endif  // MERVANE_JOB_JOB_FILE_H_
