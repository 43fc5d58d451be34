#include "job/job_file.h"

#include <string_view>
#include <utility>

#include "system/run_end.h"

namespace mervane {

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LittleEndianMark = "\xFF\xFE";
constexpr std::string_view kUtf16BigEndianMark = "\xFE\xFF";

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes the UTF-8 form of `c` (no surrogate) to `out`; returns its length.
std::size_t encodeUtf8(char32_t c, char* out) {
  const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (c < 0x80) {
    out[0] = byte(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = byte(0xC0 | c >> 6);
    out[1] = byte(0x80 | (c & 0x3F));
    return 2;
  }
  // U+20AC takes this branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
  if (c < 0x10000) {
    out[0] = byte(0xE0 | c >> 12);
    out[1] = byte(0x80 | (c >> 6 & 0x3F));
    out[2] = byte(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | c >> 18);
  out[1] = byte(0x80 | (c >> 12 & 0x3F));
  out[2] = byte(0x80 | (c >> 6 & 0x3F));
  out[3] = byte(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

JobFileReader::JobFileReader(const FileHandle& file)
    : file_(file),
      buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {
  // Reads until the longest mark could be whole, for a pipe that delivers
  // the first bytes in pieces.
  while (end_ < kUtf8Mark.size()) {
    const std::size_t got = readSome(file_, buffer_.get() + end_,
                                     kBufferSize - end_, IoOp::kJobRead);
    stopIfRequested();
    if (got == 0) break;
    end_ += got;
  }
  // Bytes read past a mark, or all of them when there is none, stay in the buffer as text. After
  // FF FE, a third byte is already the first half of a unit.
  const std::string_view start(buffer_.get(), end_);
  if (start.starts_with(kUtf8Mark)) {
    pos_ = kUtf8Mark.size();
  } else if (start.starts_with(kUtf16LittleEndianMark)) {
    pos_ = kUtf16LittleEndianMark.size();
    encoding_ = Encoding::kUtf16LittleEndian;
  } else if (start.starts_with(kUtf16BigEndianMark)) {
    pos_ = kUtf16BigEndianMark.size();
    encoding_ = Encoding::kUtf16BigEndian;
  }
}

int JobFileReader::peekFileByte() {
  // At the end of the file both positions become 0, so a later call reads again and an empty
  // result stays the end.
  if (pos_ == end_) {
    end_ = readSome(file_, buffer_.get(), kBufferSize, IoOp::kJobRead);
    pos_ = 0;
    stopIfRequested();
    if (end_ == 0) return -1;
  }
  // Through unsigned char, byte FF becomes 255 and cannot be mistaken for the -1 of the end.
  return static_cast<unsigned char>(buffer_[pos_]);
}

int JobFileReader::nextFileByte() {
  const int byte = peekFileByte();
  if (byte >= 0) ++pos_;
  return byte;
}

int JobFileReader::nextUnit() {
  // A held unit goes out before further file bytes, which keeps the order. It may be kHalfUnit.
  if (held_unit_) return *std::exchange(held_unit_, std::nullopt);
  const int first = nextFileByte();
  if (first < 0) return -1;
  const int second = nextFileByte();
  if (second < 0) return kHalfUnit;
  // Bytes 0A 01 in little-endian order give 0x010A, which is one character and no line end.
  return encoding_ == Encoding::kUtf16LittleEndian ? first | second << 8
                                                   : first << 8 | second;
}

bool JobFileReader::decodeCharacter() {
  const int unit = nextUnit();
  if (unit == -1) return false;
  char32_t c = kReplacementCharacter;
  // Assumed bad until a branch below proves otherwise.
  text_undecodable_ = true;
  if (isHighSurrogate(unit)) {
    const int next = nextUnit();
    if (isLowSurrogate(next)) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + (static_cast<char32_t>(unit - 0xD800) << 10) +
          static_cast<char32_t>(next - 0xDC00);
      text_undecodable_ = false;
    } else if (next != -1) {
      // In D800 D800 DC00 the first unit becomes U+FFFD, and the second, held here, pairs with the
      // third as U+10000.
      held_unit_ = next;  // a character of its own, or bad in its own right
    }
  } else if (unit >= 0 && !isLowSurrogate(unit)) {
    // A unit outside the surrogate ranges is its own code point. A lone low surrogate or the
    // negative kHalfUnit keeps the replacement.
    c = static_cast<char32_t>(unit);
    text_undecodable_ = false;
  }
  text_pos_ = 0;
  text_end_ = encodeUtf8(c, text_);
  return true;
}

int JobFileReader::peekByte() {
  if (encoding_ == Encoding::kBytes) return peekFileByte();
  // Both positions start at 0, so the first peek decodes too.
  if (text_pos_ == text_end_ && !decodeCharacter()) return -1;
  return static_cast<unsigned char>(text_[text_pos_]);
}

int JobFileReader::nextByte() {
  const int byte = peekByte();
  // Moves the position that peekByte() has just read from.
  if (byte >= 0) ++(encoding_ == Encoding::kBytes ? pos_ : text_pos_);
  return byte;
}

JobValue JobFileReader::readValue() {
  JobValue value;
  for (;;) {
    const int byte = nextByte();
    if (byte < 0 || byte == '\n') return value;
    if (byte == '\r') {
      // For UTF-16 this peek may decode the next line's first character. Its undecodable flag is
      // looked at when the next call consumes it, so it marks the right value.
      if (peekByte() == '\n') nextByte();
      return value;
    }
    // The character this byte belongs to: U+FFFD, for a unit that did not
    // decode, holds no CR or LF, so it always falls inside a value.
    if (text_undecodable_) value.undecodable = true;
    // A full value does not end the loop: the rest of the line is consumed so that the next call
    // starts on a new line. The cut may split a UTF-8 character.
    if (value.bytes.full()) {
      value.was_cut = true;
    } else {
      const char c = static_cast<char>(byte);
      value.bytes.append({&c, 1});
    }
  }
}

namespace {

int hexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HexValue JobFileReader::readHexValue() {
  HexValue value;
  char fixed[BoundedString::kMaxLength];
  std::size_t count = 0;
  bool wildcards = false;
  // The first character of a byte begun and not yet finished: a digit's
  // value, or -1 for `?`; and where it stood.
  int pending = 0;
  std::size_t pending_at = 0;
  std::size_t position = 0;
  const auto take = [&](int byte, bool wildcard) {
    if (count == BoundedString::kMaxLength) {
      value.was_cut = true;
      return;
    }
    const char c = static_cast<char>(byte);
    value.bytes.append({&c, 1});
    fixed[count++] = wildcard ? '\0' : '\xFF';
    wildcards = wildcards || wildcard;
  };
  for (;;) {
    int byte = nextByte();
    const bool line_end = byte < 0 || byte == '\n' || byte == '\r';
    if (byte == '\r' && peekByte() == '\n') nextByte();
    if (!line_end) {
      ++position;
      if (text_undecodable_) value.undecodable = true;
    }
    if (value.bad_at != 0) {
      if (line_end) break;
      continue;
    }
    const bool blank = byte == ' ' || byte == '\t';
    const int digit = line_end ? -1 : hexDigit(byte);
    if (!line_end && !blank && digit < 0 && byte != '?') {
      value.bad_at = position;  // a stray character
    } else if (pending_at == 0) {
      if (!line_end && !blank) {
        pending = digit;  // -1 for `?`
        pending_at = position;
      }
    } else if (line_end || blank || (digit < 0) != (pending < 0)) {
      value.bad_at = pending_at;  // a byte left unfinished
    } else {
      take(digit < 0 ? 0 : pending << 4 | digit, digit < 0);
      pending_at = 0;
    }
    if (line_end) break;
  }
  if (wildcards) value.fixed = BoundedString(std::string_view(fixed, count));
  return value;
}

}  // namespace mervane
