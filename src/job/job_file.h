// Reads the values of a job file, one per line. A line ends at LF, at CR, or
// at CR LF taken together; LF CR is two line ends. A value is the line's
// bytes exactly as stored, NUL included, cut to its first 255 bytes; the rest
// of a longer line is skipped. Past the end of the file every value is empty.
// A UTF-8 byte-order mark at the very start, which editors add unasked, is
// not part of the first value.
//
// A stop signal is acted on at every refill of the buffer, so that a job
// file that never ends (a device, a huge file named by mistake) can be
// interrupted.
#ifndef MERVANE_JOB_JOB_FILE_H_
#define MERVANE_JOB_JOB_FILE_H_

#include <cstddef>
#include <memory>

#include "base/bounded_string.h"
#include "system/platform.h"

namespace mervane {

struct JobValue {
  BoundedString bytes;
  bool was_cut = false;  // the line held more than 255 bytes
};

class JobFileReader {
 public:
  // `file` stays owned by the caller and must outlive the reader.
  explicit JobFileReader(const FileHandle& file);

  JobValue readValue();

 private:
  // Returns the next byte, or -1 at the end of the file.
  int nextByte();
  int peekByte();

  // Large enough that skipping the rest of a huge line takes few reads.
  static constexpr std::size_t kBufferSize = std::size_t{64} << 10;

  const FileHandle& file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mervane

#endif  // MERVANE_JOB_JOB_FILE_H_
