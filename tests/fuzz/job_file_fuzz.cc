// Feeds arbitrary bytes to the job-file reader as a file and checks every
// value against a plain reading of the line rules over the whole input, and
// the same lines read as hex against a plain reading of the hex rules.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "job/job_file.h"

namespace {

// One character of the text: its bytes as the values hold them, and whether
// it stands for UTF-16 that did not decode.
struct ModelCharacter {
  std::string bytes;
  bool bad = false;
};

std::string utf8Of(std::uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// The text of the input: its bytes, after a UTF-8 mark; or, after a UTF-16
// mark, its code points, a surrogate pair as one, any other surrogate and
// a last odd byte each as U+FFFD.
std::vector<ModelCharacter> modelText(std::string_view data) {
  std::vector<ModelCharacter> text;
  const bool little = data.starts_with("\xFF\xFE");
  const bool big = data.starts_with("\xFE\xFF");
  if (!little && !big) {
    if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
    for (const char byte : data) text.push_back({std::string(1, byte)});
    return text;
  }
  data.remove_prefix(2);
  std::vector<int> units;
  for (std::size_t at = 0; at + 1 < data.size(); at += 2) {
    const int a = static_cast<unsigned char>(data[at]);
    const int b = static_cast<unsigned char>(data[at + 1]);
    units.push_back(little ? a | b << 8 : a << 8 | b);
  }
  if (data.size() % 2 != 0) units.push_back(-1);
  const ModelCharacter bad = {"\xEF\xBF\xBD", true};
  for (std::size_t i = 0; i < units.size(); ++i) {
    const int u = units[i];
    const bool high = u >= 0xD800 && u <= 0xDBFF;
    const bool next_low = i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                          units[i + 1] <= 0xDFFF;
    if (high && next_low) {
      text.push_back(
          {utf8Of(0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) +
                  (static_cast<std::uint32_t>(units[i + 1]) - 0xDC00))});
      ++i;
    } else if (u < 0 || (u >= 0xD800 && u <= 0xDFFF)) {
      text.push_back(bad);
    } else {
      text.push_back({utf8Of(static_cast<std::uint32_t>(u))});
    }
  }
  return text;
}

struct ModelValue {
  std::string bytes;
  bool was_cut = false;
  bool undecodable = false;
  std::string line;  // the whole line
};

// The line rules, read straight off: a line ends at LF, at CR, or at CR LF.
ModelValue modelValue(const std::vector<ModelCharacter>& text,
                      std::size_t& at) {
  std::string line;
  ModelValue value;
  for (; at < text.size(); ++at) {
    const std::string& c = text[at].bytes;
    if (c == "\n" || c == "\r") break;
    line += c;
    value.undecodable |= text[at].bad;
  }
  if (at < text.size()) {
    if (text[at].bytes == "\r" && at + 1 < text.size() &&
        text[at + 1].bytes == "\n")
      ++at;
    ++at;
  }
  value.bytes = line.substr(0, 255);
  value.was_cut = line.size() > 255;
  value.line = line;
  return value;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}
bool isBlank(char c) { return c == ' ' || c == '\t'; }

struct ModelHex {
  std::string bytes;  // 0 for a wildcard
  std::string wild;   // 'w' for a wildcard, 'f' for a fixed byte
  bool was_cut = false;
  std::size_t bad_at = 0;
};

// The hex rules, byte by byte: blanks between bytes, each byte two hex
// digits or `??`; the first fault is a character that is none of those,
// where it stands, or else the first character of an unfinished byte.
ModelHex modelHex(const std::string& line) {
  ModelHex hex;
  std::size_t count = 0;
  for (std::size_t p = 0; p < line.size();) {
    const char a = line[p];
    if (isBlank(a)) {
      ++p;
      continue;
    }
    if (!isHexDigit(a) && a != '?') return hex.bad_at = p + 1, hex;
    if (p + 1 == line.size()) return hex.bad_at = p + 1, hex;
    const char b = line[p + 1];
    if (!isHexDigit(b) && b != '?' && !isBlank(b))
      return hex.bad_at = p + 2, hex;
    if (isBlank(b) || (a == '?') != (b == '?')) return hex.bad_at = p + 1, hex;
    if (++count > 255) {
      hex.was_cut = true;
    } else {
      hex.bytes +=
          a == '?'
              ? '\0'
              : static_cast<char>(std::stoi(line.substr(p, 2), nullptr, 16));
      hex.wild += a == '?' ? 'w' : 'f';
    }
    p += 2;
  }
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  mervane::FileHandle file(::memfd_create("job", MFD_CLOEXEC));
  if (::pwrite(static_cast<int>(file.native()), data, size, 0) !=
      static_cast<ssize_t>(size))
    std::abort();
  mervane::JobFileReader reader(file);
  const std::vector<ModelCharacter> text = modelText(input);
  std::size_t at = 0;
  std::vector<ModelValue> lines;
  for (int line = 0; line < 5; ++line) {
    const mervane::JobValue got = reader.readValue();
    const ModelValue want = modelValue(text, at);
    if (got.bytes.view() != want.bytes || got.was_cut != want.was_cut ||
        got.undecodable != want.undecodable)
      std::abort();
    lines.push_back(want);
  }

  // The same file, lines 2 to 5 read as hex.
  mervane::FileHandle again(::memfd_create("job", MFD_CLOEXEC));
  if (::pwrite(static_cast<int>(again.native()), data, size, 0) !=
      static_cast<ssize_t>(size))
    std::abort();
  mervane::JobFileReader hex_reader(again);
  hex_reader.readValue();
  for (std::size_t line = 1; line < lines.size(); ++line) {
    const mervane::HexValue got = hex_reader.readHexValue();
    const ModelHex want = modelHex(lines[line].line);
    std::string wild(got.bytes.size(), 'f');
    for (std::size_t i = 0; i < got.fixed.size(); ++i)
      if (got.fixed.view()[i] != '\xFF') wild[i] = 'w';
    // The mask is there exactly when a byte is a wildcard, and as long as
    // the string; a wildcard's byte is 0.
    const bool masked = want.wild.find('w') != std::string::npos;
    if (got.bytes.view() != want.bytes || wild != want.wild ||
        got.was_cut != want.was_cut || got.bad_at != want.bad_at ||
        got.undecodable != lines[line].undecodable ||
        masked != !got.fixed.empty() ||
        (masked && got.fixed.size() != got.bytes.size()))
      std::abort();
  }
  return 0;
}
