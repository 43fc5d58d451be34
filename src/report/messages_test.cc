#include "report/messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace mervane {
namespace {

// The digits are counted from the offset's bit width, which is off by one
// either side of each power of ten: every one of them, the offsets on both
// sides, and the largest offset there is, must print in full decimal.
TEST(Messages, PatchLineHasEveryDigitOfEveryOffset) {
  std::vector<std::int64_t> offsets = {
      0,          1,          2147483647,
      2147483648, 4294967296, std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t power = 1;; power *= 10) {
    offsets.push_back(power - 1);
    offsets.push_back(power);
    offsets.push_back(power + 1);
    offsets.push_back(power * 2 - 1);  // the next bit width's first values
    offsets.push_back(power * 5);
    if (power == 1000000000000000000) break;  // the largest that fits
  }
  for (std::int64_t offset : offsets) {
    const std::string want = "Patched at " + std::to_string(offset) + " byte.";
    EXPECT_EQ(want, patchLine(offset).view());
    char line[kPatchLineMaxLength];
    const char* const end = formatPatchLine(offset, line);
    EXPECT_EQ(want, std::string(static_cast<const char*>(line), end)) << offset;
    const char* const dry_end = formatDryRunLine(offset, line);
    EXPECT_EQ("Would patch at " + std::to_string(offset) + " byte.",
              std::string(static_cast<const char*>(line), dry_end))
        << offset;
  }
}

}  // namespace
}  // namespace mervane
