#include "patch/replacement_walk.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "harness/per_offset_model.h"
#include "patch/patch_scan.h"
#include "report/messages.h"
#include "system/mapping.h"
#include "unit_support/scratch_file.h"

namespace mervane {
namespace {

using mervane_test::perOffsetPatch;
using mervane_test::PerOffsetResult;

// The walk through one-page windows, or in copies of `block` bytes.
ScanOptions walkWay(bool mapped, std::size_t block) {
  return {.store = mapped ? StoreMethod::kMapped : StoreMethod::kPositioned,
          .window_size = pageSize(),
          .window_block_size = block};
}

std::vector<std::int64_t> walkOffsets(const std::string& target,
                                      const PatchStrings& strings,
                                      const PatchRange& range,
                                      const ScanOptions& way) {
  const ScratchFile file(target);
  ReplacementWalk walk(file.handle(), static_cast<std::int64_t>(target.size()),
                       strings, range, way);
  std::vector<std::int64_t> offsets;
  while (walk.next()) {
    EXPECT_EQ(walk.count(), static_cast<std::int64_t>(offsets.size()) + 1);
    offsets.push_back(walk.offset());
  }
  EXPECT_EQ(file.content(), target) << "the walk wrote to the file";
  return offsets;
}

// The model's result for `range`, whose from and to are within size_t;
// each `?` a wildcard.
PerOffsetResult model(const std::string& target, const std::string& find,
                      const std::string& replace, const PatchRange& range) {
  const auto limit = [](std::int64_t v) {
    return v == kNoLimit ? SIZE_MAX : static_cast<std::size_t>(v);
  };
  return perOffsetPatch(target, mervane_test::wildcardString(find),
                        mervane_test::wildcardString(replace), limit(range.max),
                        static_cast<std::size_t>(range.from), limit(range.to));
}

std::string lines(const std::vector<std::int64_t>& offsets) {
  std::string console;
  for (std::int64_t offset : offsets)
    console += std::string(patchLine(offset).view()) + "\r\n";
  return console;
}

TEST(ReplacementWalk, CascadesAndRangesByHand) {
  struct Case {
    std::string target, find, replace;
    PatchRange range;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"abb", "ab", "ba", {}, {0, 1}},  // the first creates the second
      {"aaa", "aa", "ab", {}, {0}},     // and removes one
      {"aaaa", "aa", "aa", {}, {0, 1, 2}},
      {"abbbb", "ab", "ba", {}, {0, 1, 2, 3}},
      {"abbbb", "ab", "ba", {.max = 2}, {0, 1}},
      {"abbbb", "ab", "ba", {.max = 0}, {}},
      // A match wholly in [from, to): at its first byte and its last.
      {"xxabxxab", "ab", "cd", {.from = 2}, {2, 6}},
      {"xxabxxab", "ab", "cd", {.from = 3}, {6}},
      {"xxabxxab", "ab", "cd", {.to = 4}, {2}},
      {"xxabxxab", "ab", "cd", {.to = 3}, {}},
      {"xxabxxab", "ab", "cd", {.from = 2, .to = 4}, {2}},
      {"xxabxxab", "ab", "cd", {.from = 8}, {}},
      {"xxabxxab", "ab", "cd", {.from = 100, .to = 200}, {}},
      // Bytes before `from` are never written, so they make no cascade.
      {"abbb", "ab", "ba", {.from = 1}, {}},
      {"xabbb", "ab", "ba", {.from = 1, .to = 4}, {1, 2}},
  };
  for (const Case& c : cases) {
    for (bool mapped : {true, false}) {
      for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                std::size_t{4096}}) {
        EXPECT_EQ(c.want, walkOffsets(c.target, {c.find, c.replace}, c.range,
                                      walkWay(mapped, block)))
            << c.target << " from " << c.range.from << " to " << c.range.to
            << " max " << c.range.max << " block " << block << " mapped "
            << mapped;
      }
    }
  }
}

// Small alphabets make cascades common, tiny blocks and one-page windows
// put them across their edges; every range is also patched for real, in each
// way of storing, which must make the same replacements the walk found.
TEST(ReplacementWalk, AgreesWithTheRunOnGeneratedInputs) {
  std::mt19937 rng(34);
  const std::string alphabets[] = {"a", "ab", "abc"};
  const std::size_t find_lengths[] = {1, 2, 3, 5, 17, 255};
  const std::size_t block_sizes[] = {1, 2, 3, 7, 64, 4096};
  auto pick = [&](const std::string& alphabet, std::size_t length) {
    std::string s(length, '\0');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string& alphabet = alphabets[rng() % 3];
    const std::size_t n = find_lengths[rng() % std::size(find_lengths)];
    std::string find = pick(alphabet, n);
    std::string replace = rng() % 4 == 0 ? find : pick(alphabet, n);
    // Wildcards in a third of the rounds, the find string keeping its first
    // byte fixed.
    if (round % 3 == 0) {
      for (std::size_t i = 1; i < n; ++i)
        if (rng() % 3 == 0) find[i] = '?';
      for (std::size_t i = 0; i < n; ++i)
        if (rng() % 3 == 0) replace[i] = '?';
    }
    const mervane_test::WildcardString find_w =
        mervane_test::wildcardString(find);
    const mervane_test::WildcardString replace_w =
        mervane_test::wildcardString(replace);
    const auto fixedOf = [](const std::string& pattern,
                            const std::string& fixed) {
      return pattern.find('?') == std::string::npos ? std::string_view()
                                                    : std::string_view(fixed);
    };
    const PatchStrings strings = {find_w.bytes, replace_w.bytes,
                                  fixedOf(find, find_w.fixed),
                                  fixedOf(replace, replace_w.fixed)};
    std::string target =
        pick(alphabet, round % 10 == 0 ? 4096 + rng() % 6000 : rng() % 300);
    if (n > 8) {
      for (int k = 0; k < 3 && target.size() >= n; ++k)
        target.replace(rng() % (target.size() - n + 1), n,
                       std::string_view(find_w.bytes));
    }
    const auto size = static_cast<std::int64_t>(target.size());
    PatchRange range;
    if (rng() % 2 == 0)
      range.from = static_cast<std::int64_t>(rng()) % (size + 2);
    if (rng() % 2 == 0)
      range.to = range.from + static_cast<std::int64_t>(rng()) % (size + 2);
    if (rng() % 3 == 0) range.max = static_cast<std::int64_t>(rng() % 5);
    const std::size_t block = block_sizes[rng() % std::size(block_sizes)] *
                              (target.size() > 3000 ? 64 : 1);
    const PerOffsetResult want = model(target, find, replace, range);
    const std::string context =
        "target " + target + " find " + find + " replace " + replace +
        " from " + std::to_string(range.from) + " to " +
        std::to_string(range.to) + " max " + std::to_string(range.max);
    for (bool mapped : {true, false})
      ASSERT_EQ(want.offsets,
                walkOffsets(target, strings, range, walkWay(mapped, block)))
          << context << " block " << block << " mapped " << mapped;

    for (StoreMethod store : {StoreMethod::kMapped, StoreMethod::kPositioned}) {
      const ScratchFile file(target);
      const ScratchFile console;
      ScratchFile log;
      Reporter reporter(console.handle(), log.take());
      const ScanResult result =
          patchOpenTarget(file.handle(), size, strings, reporter,
                          {.store = store,
                           .block_size = block,
                           .window_size = pageSize(),
                           .window_block_size = block},
                          range);
      ASSERT_EQ(want.bytes, file.content()) << context;
      ASSERT_EQ(lines(want.offsets), console.content()) << context;
      ASSERT_EQ(static_cast<std::int64_t>(want.offsets.size()),
                result.replacements)
          << context;
    }
  }
}

}  // namespace
}  // namespace mervane
