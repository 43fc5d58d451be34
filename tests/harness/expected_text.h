// The text a run writes on its console and in its run log: each line as the
// program should write it, and a run's output read back as lines.
#ifndef MERVANE_TESTS_HARNESS_EXPECTED_TEXT_H_
#define MERVANE_TESTS_HARNESS_EXPECTED_TEXT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace mervane_test {

// The complete CR LF lines of `text`: a kill may leave the last cut short.
std::vector<std::string> splitLines(const std::string& text);
// The offsets of the patch lines among `lines`.
std::vector<std::int64_t> patchOffsets(const std::vector<std::string>& lines);

// Each line followed by CR LF.
std::string crlfLines(const std::vector<std::string>& lines);
// The two lines of a failure report for the operation `code` (eight hex
// digits).
std::string failureReport(const std::string& code, const std::string& message);
// The seven banner lines, as every run writes them first.
std::string bannerLines();
// The line before a file's existence test, for a name of at most 242 bytes.
std::string opening(const std::string& name);
// The line for a replacement at `offset`.
std::string patchedAt(std::int64_t offset);

}  // namespace mervane_test

#endif  // MERVANE_TESTS_HARNESS_EXPECTED_TEXT_H_
