#include "harness/expected_text.h"

#include <cstdio>

namespace mervane_test {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return lines;
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
}

std::vector<std::int64_t> patchOffsets(const std::vector<std::string>& lines) {
  std::vector<std::int64_t> offsets;
  for (const std::string& line : lines) {
    long long offset;
    char tail[8];
    if (std::sscanf(line.c_str(), "Patched at %lld %6s", &offset, tail) == 2)
      offsets.push_back(offset);
  }
  return offsets;
}

std::string crlfLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& line : lines) s += line + "\r\n";
  return s;
}

std::string failureReport(const std::string& code, const std::string& message) {
  return crlfLines({"An unhandled exception occurred at $" + code + " :",
                    "IOError : " + message});
}

std::string bannerLines() {
  return crlfLines({"Mervane! File patcher.", std::string(31, '-'),
                    "Data file format:", "First line - filename",
                    "Second line - \"Find\" string",
                    "Third line - \"Replace\" string", ""});
}

std::string opening(const std::string& name) {
  return "Opening \"" + name + "\"...";
}

std::string patchedAt(std::int64_t offset) {
  return "Patched at " + std::to_string(offset) + " byte.";
}

}  // namespace mervane_test
