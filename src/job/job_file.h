// Reads the values of a job file, one per line. A line ends at LF, at CR, or
// at CR LF taken together; LF CR is two line ends. A value is the line's
// bytes exactly as stored, NUL included, cut to its first 255 bytes; the rest
// of a longer line is skipped. Past the end of the file every value is empty.
// A UTF-8 byte-order mark at the very start, which editors add unasked, is
// not part of the first value.
//
// A file that starts with a UTF-16 byte-order mark (FF FE little-endian, FE
// FF big-endian), as Windows PowerShell 5.1 writes with `>` and Out-File, is
// read as UTF-16 text instead, and each line as its UTF-8 form: the same
// values as the same text saved as UTF-8, under the same rules (the line
// ends, the 255-byte cut of the UTF-8 form). A code unit that does not
// decode -- an unpaired surrogate, or a last byte without its pair -- marks
// its value as undecodable and stands in it as U+FFFD, so that nothing of
// the raw UTF-16 ever reaches the console.
//
// A stop signal is acted on at every refill of the buffer, so that a job
// file that never ends (a device, a huge file named by mistake) can be
// interrupted.
#ifndef MERVANE_JOB_JOB_FILE_H_
#define MERVANE_JOB_JOB_FILE_H_

#include <cstddef>
#include <memory>
#include <optional>

#include "base/bounded_string.h"
#include "system/platform.h"

namespace mervane {

struct JobValue {
  BoundedString bytes;
  bool was_cut = false;      // the line held more than 255 bytes
  bool undecodable = false;  // UTF-16 that does not decode: not the user's text
};

// A line of hex bytes: two hex digits a byte, of either case, with blanks
// (space, tab) between bytes ignored, and `??` for a byte that may be any.
struct HexValue {
  BoundedString bytes;  // 0 where a byte is a wildcard
  // 0xFF where the byte is fixed and 0 where it is a wildcard, or empty
  // when every byte is fixed.
  BoundedString fixed;
  bool was_cut = false;  // more than 255 bytes
  bool undecodable = false;
  // The position in the line, from 1, of the first byte that is not good
  // hex, or 0: a character that is neither a hex digit, `?` nor a blank
  // where it stands, else the first of a byte left unfinished (an odd
  // digit, a single `?`, a digit paired with `?`).
  std::size_t bad_at = 0;
};

class JobFileReader {
 public:
  // `file` stays owned by the caller and must outlive the reader.
  explicit JobFileReader(const FileHandle& file);

  JobValue readValue();
  // The next line read as hex bytes, however long it is.
  HexValue readHexValue();

 private:
  enum class Encoding { kBytes, kUtf16LittleEndian, kUtf16BigEndian };

  // The next byte of the text (of its UTF-8 form, for UTF-16), or -1 at the
  // end of the file.
  int nextByte();
  int peekByte();

  // The same, of the file's own bytes.
  int nextFileByte();
  int peekFileByte();

  // The next UTF-16 code unit, kHalfUnit for a last byte without its pair,
  // or -1 at the end of the file.
  int nextUnit();
  // Decodes the next character into text_. False at the end of the file.
  bool decodeCharacter();

  static constexpr int kHalfUnit = -2;
  // Large enough that skipping the rest of a huge line takes few reads.
  static constexpr std::size_t kBufferSize = std::size_t{64} << 10;

  const FileHandle& file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;

  Encoding encoding_ = Encoding::kBytes;
  // For UTF-16: the UTF-8 form of the character being read, and whether it
  // stands for a unit that did not decode.
  char text_[4] = {};
  std::size_t text_pos_ = 0;
  std::size_t text_end_ = 0;
  bool text_undecodable_ = false;
  // A unit read after a high surrogate that turned out not to pair with it.
  std::optional<int> held_unit_;
};

}  // namespace mervane

#endif  // MERVANE_JOB_JOB_FILE_H_
