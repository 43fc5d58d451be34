#include "report/messages.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cstdint>

namespace mervane {

BoundedString openingLine(const BoundedString& name) {
  return BoundedString("Opening \"") + name + "\"...";
}

namespace {

constexpr std::string_view kPatchHead = "Patched at ";
constexpr std::string_view kDryRunHead = "Would patch at ";
constexpr std::string_view kPatchTail = " byte.";
static_assert(kDryRunHead.size() + 19 + kPatchTail.size() ==
              kPatchLineMaxLength);

// 10^0 to 10^19, every power of ten a std::uint64_t holds.
constexpr std::array<std::uint64_t, 20> kPowersOfTen = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t power = 1;
  for (std::uint64_t& p : powers) {
    p = power;
    power *= 10;
  }
  return powers;
}();

// "00" to "99", for two digits a step.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes the decimal digits of `value` so that they end at `end`, from the
// last, two a step: in 32-bit arithmetic where the value fits, which
// divides faster.
template <typename Unsigned>
void writeDigitsBefore(Unsigned value, char* end) {
  while (value >= 100) {
    const auto pair = static_cast<std::size_t>(value % 100) * 2;
    value /= 100;
    end -= 2;
    end[0] = kDigitPairs[pair];
    end[1] = kDigitPairs[pair + 1];
  }
  if (value >= 10) {
    end[-2] = kDigitPairs[static_cast<std::size_t>(value) * 2];
    end[-1] = kDigitPairs[static_cast<std::size_t>(value) * 2 + 1];
  } else {
    end[-1] = static_cast<char>('0' + value);
  }
}

// Writes `value` in decimal at `out` and returns its end. std::to_chars
// counts the digits in a loop of divisions first: here the bit width gives
// the count, off by at most one. Inlined into every caller, however many:
// the patch line is formatted once a replacement, and a call of its own
// shows in a dense run's instructions.
[[gnu::always_inline]] inline char* writeDecimal(std::uint64_t value,
                                                 char* out) {
  const std::uint64_t nonzero = value | 1;  // "0" has as many digits as "1"
  const auto log_guess =
      static_cast<std::size_t>(std::bit_width(nonzero) * 1233 >> 12);
  char* const end =
      out + log_guess + (nonzero >= kPowersOfTen[log_guess] ? 1 : 0);
  if (value <= UINT32_MAX)
    writeDigitsBefore(static_cast<std::uint32_t>(value), end);
  else
    writeDigitsBefore(value, end);
  return end;
}

// `value` in decimal.
BoundedString decimal(std::int64_t value) {
  char digits[20];
  char* out = digits;
  if (value < 0) *out++ = '-';
  const auto magnitude = value < 0 ? ~static_cast<std::uint64_t>(value) + 1
                                   : static_cast<std::uint64_t>(value);
  const char* const end = writeDecimal(magnitude, out);
  return BoundedString(
      std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// The line of `offset` led by `head`, at `out`; returns its end. Inlined
// into each kind of line, so that its head is copied as a constant.
[[gnu::always_inline]] inline char* formatOffsetLine(std::string_view head,
                                                     std::int64_t offset,
                                                     char* out) {
  assert(offset >= 0);
  out = std::copy(head.begin(), head.end(), out);
  out = writeDecimal(static_cast<std::uint64_t>(offset), out);
  return std::copy(kPatchTail.begin(), kPatchTail.end(), out);
}

}  // namespace

char* formatPatchLine(std::int64_t offset, char* out) {
  return formatOffsetLine(kPatchHead, offset, out);
}

char* formatDryRunLine(std::int64_t offset, char* out) {
  return formatOffsetLine(kDryRunHead, offset, out);
}

BoundedString badHexLine(int line, std::size_t position) {
  char digits[20];
  char* const end = std::to_chars(digits, digits + sizeof digits, position).ptr;
  return BoundedString("Bad hex in line ") +
         std::string_view(line == 2 ? "2" : "3") + " at byte " +
         std::string_view(digits, static_cast<std::size_t>(end - digits)) + "!";
}

BoundedString patchLine(std::int64_t offset) {
  char line[kPatchLineMaxLength];
  const char* const end = formatPatchLine(offset, line);
  return BoundedString(
      std::string_view(line, static_cast<std::size_t>(end - line)));
}

BoundedString restoredLine(std::int64_t offset) {
  return BoundedString("Restored at ") + decimal(offset) + " byte.";
}

BoundedString skippedLine(std::int64_t offset) {
  return BoundedString("Skipped at ") + decimal(offset) +
         " byte: changed since.";
}

BoundedString notPatchedLine(std::int64_t offset) {
  return BoundedString("Not patched at ") + decimal(offset) + " byte.";
}

BoundedString expectedLine(std::int64_t expected, std::int64_t found) {
  return BoundedString("Expected ") + decimal(expected) +
         " replacements, found " + decimal(found) + "!";
}

}  // namespace mervane
