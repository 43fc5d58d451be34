#include "patch/patch_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "harness/per_offset_model.h"
#include "report/messages.h"
#include "system/mapping.h"
#include "unit_support/scratch_file.h"

namespace mervane {
namespace {

using namespace std::string_literals;
using mervane_test::perOffsetPatch;
using mervane_test::PerOffsetResult;
using mervane_test::WildcardString;
using mervane_test::wildcardString;

struct ModelResult {
  std::string bytes;
  std::string console;
};

ModelResult perOffsetModel(const std::string& bytes, const std::string& find,
                           const std::string& replace) {
  mervane_test::PerOffsetResult model =
      mervane_test::perOffsetPatch(bytes, find, replace);
  std::string console;
  for (std::int64_t offset : model.offsets)
    console += std::string(patchLine(offset).view()) + "\r\n";
  return {std::move(model.bytes), console};
}

// Both ways of storing, and each way of reading a window that can be
// mapped, with blocks, windows and pieces small enough that matches
// straddle their edges and the pages of their mappings.
ScanOptions mapped(std::size_t block_size,
                   ByteSearcher::Kernel kernel = ByteSearcher::Kernel::kAuto,
                   std::size_t piece_size = kDefaultPieceSize,
                   WindowRead read = WindowRead::kMapped) {
  return {.store = StoreMethod::kMapped,
          .block_size = block_size,
          .kernel = kernel,
          .window_size = pageSize(),
          .piece_size = piece_size,
          .read = read,
          .window_block_size = block_size};
}
ScanOptions copied(std::size_t block_size,
                   ByteSearcher::Kernel kernel = ByteSearcher::Kernel::kAuto,
                   std::size_t piece_size = kDefaultPieceSize) {
  return mapped(block_size, kernel, piece_size, WindowRead::kCopied);
}
ScanOptions positioned(
    std::size_t block_size,
    ByteSearcher::Kernel kernel = ByteSearcher::Kernel::kAuto) {
  return {.store = StoreMethod::kPositioned,
          .block_size = block_size,
          .kernel = kernel};
}

std::string describe(const ScanOptions& o) {
  const char* const read = o.read == WindowRead::kChosen   ? " chosen"
                           : o.read == WindowRead::kCopied ? " copied"
                                                           : "";
  return std::string(o.store == StoreMethod::kMapped ? "mapped"
                                                     : "positioned") +
         read + " block " + std::to_string(o.block_size) + " window " +
         std::to_string(o.window_size) + " piece " +
         std::to_string(o.piece_size) + " kernel " +
         ByteSearcher::kernelName(o.kernel);
}

ModelResult runScan(const std::string& target, const PatchStrings& strings,
                    const ScanOptions& options) {
  const ScratchFile file(target);
  const ScratchFile console;
  ScratchFile log;
  Reporter reporter(console.handle(), log.take());
  patchOpenTarget(file.handle(), static_cast<std::int64_t>(target.size()),
                  strings, reporter, options);
  return {file.content(), console.content()};
}

ModelResult runScan(const std::string& target, const std::string& find,
                    const std::string& replace, const ScanOptions& options) {
  return runScan(target, PatchStrings{find, replace}, options);
}

// The same for strings with wildcards, `?` in `find` and `replace`.
ModelResult runScan(const std::string& target, const WildcardString& find,
                    const WildcardString& replace, const ScanOptions& options) {
  const auto fixedOf = [](const WildcardString& s) {
    return s.fixed.find('\0') == std::string::npos ? std::string_view()
                                                   : std::string_view(s.fixed);
  };
  return runScan(
      target,
      PatchStrings{find.bytes, replace.bytes, fixedOf(find), fixedOf(replace)},
      options);
}

ModelResult perOffsetModel(const std::string& bytes, const WildcardString& find,
                           const WildcardString& replace) {
  PerOffsetResult model = perOffsetPatch(bytes, find, replace);
  std::string console;
  for (std::int64_t offset : model.offsets)
    console += std::string(patchLine(offset).view()) + "\r\n";
  return {std::move(model.bytes), console};
}

TEST(PatchScan, HandPickedOverlapsAndCascades) {
  struct Case {
    std::string target, find, replace, want_bytes;
    std::vector<int> want_offsets;
  };
  const Case cases[] = {
      {"aaa", "aa", "ab", "aba", {0}},
      {"abb", "ab", "ba", "bba", {0, 1}},
      {"aaaa", "aa", "aa", "aaaa", {0, 1, 2}},
      {"xyz", "xyz", "abc", "abc", {0}},
      {"xx", "xyz", "abc", "xx", {}},
      {"", "a", "b", "", {}},
      {"..ab", "ab", "cd", "..cd", {2}},
      // A find ending in NUL that ends on the file's last byte is inside
      // the file, not in the zeros after its end.
      {"ab\0"s, "b\0"s, "cd", "acd", {1}},
  };
  for (const Case& c : cases) {
    for (const ScanOptions& options :
         {mapped(1), mapped(2), mapped(1024), copied(1), copied(2),
          copied(1024), positioned(1), positioned(2), positioned(3),
          positioned(1024)}) {
      const ModelResult got = runScan(c.target, c.find, c.replace, options);
      std::string want_console;
      for (int off : c.want_offsets)
        want_console += "Patched at " + std::to_string(off) + " byte.\r\n";
      EXPECT_EQ(c.want_bytes, got.bytes)
          << c.target << " " << describe(options);
      EXPECT_EQ(want_console, got.console)
          << c.target << " " << describe(options);
    }
  }
}

// A window is searched in pieces, each read into the cache first for a
// linear search: matches across their edges, and across the window's and
// the file's end, in a full-size window, with every kernel.
TEST(PatchScan, MatchesAcrossPieceEdgesOfAFullWindow) {
  const std::size_t piece = kDefaultPieceSize;
  static_assert(3 * kDefaultPieceSize + 100 < kDefaultWindowSize);
  std::string target(3 * piece + 100, 'x');
  for (std::size_t k = 1; k <= 3; ++k)  // 1, 2 and 3 bytes before the edge
    target.replace(k * piece - k, 4, "abcd");
  target.replace(target.size() - 4, 4, "abcd");
  const ModelResult want = perOffsetModel(target, "abcd", "ABCD");
  for (ByteSearcher::Kernel kernel : ByteSearcher::kernelsFor(4)) {
    const ScanOptions options = {.store = StoreMethod::kMapped,
                                 .kernel = kernel};
    const ModelResult got = runScan(target, "abcd", "ABCD", options);
    EXPECT_EQ(want.bytes, got.bytes) << describe(options);
    EXPECT_EQ(want.console, got.console) << describe(options);
  }
}

// Small alphabets make overlaps and cascades common; tiny blocks and pieces
// make matches straddle their edges, and targets of a few pages the page
// edges of one-page windows; lengths around the SIMD widths meet every
// vector tail. Every search method and both ways of storing must give the
// model's bytes and lines.
//
// The Windows build's tests run under wine, where each read, write and
// line costs tens of times what it does on Linux, and a target of more than
// a page, with a replacement at nearly every offset, makes thousands of
// them for each kernel: 2000 rounds took 160 s there alone, and over 300 s
// beside three other suites. There a seventh of the rounds draws the same
// kinds of cases (each alphabet, find length, block and piece size 11
// times or more, and 30 targets of more than a page), and each of those
// large targets meets one kernel and one way of storing, in turn.
#ifdef _WIN32
constexpr int kGeneratedRounds = 300;
constexpr bool kEveryKernelOnLargeTargets = false;
#else
constexpr int kGeneratedRounds = 2000;
constexpr bool kEveryKernelOnLargeTargets = true;
#endif

TEST(PatchScan, AgreesWithPerOffsetModelOnGeneratedInputs) {
  std::mt19937 rng(2024);
  std::mt19937 piece_rng(7);  // apart, so that the inputs stay as they were
  const std::string alphabets[] = {"a", "ab", "abc"};
  const std::size_t find_lengths[] = {1,  2,  3,  4,  5,  6,  7,  8,
                                      15, 16, 17, 31, 32, 33, 64, 255};
  const std::size_t block_sizes[] = {1, 2, 3, 5, 7, 16, 64, 256, 4096};
  const std::size_t piece_sizes[] = {1, 2, 7, 64, 100, kDefaultPieceSize};
  auto pick = [&](const std::string& alphabet, std::size_t length) {
    std::string s(length, '\0');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < kGeneratedRounds; ++round) {
    // Where the system has two ways to a positioned transfer, each round
    // takes one, in turn.
    forceOffsetCalls(round % 2 == 0 ? OffsetCalls::kPositionFirst
                                    : OffsetCalls::kInTheCall);
    const std::string& alphabet = alphabets[rng() % 3];
    const std::size_t n = find_lengths[rng() % std::size(find_lengths)];
    const std::string find = pick(alphabet, n);
    // Replacements drawn from the same alphabet, or the find string itself.
    const std::string replace = rng() % 4 == 0 ? find : pick(alphabet, n);
    std::string target =
        pick(alphabet, round % 10 == 0 ? 4096 + rng() % 6000
                                       : rng() % (round % 5 == 0 ? 3000 : 300));
    if (n > 8) {  // long needles only ever match by design
      for (int k = 0; k < 3 && target.size() >= n; ++k)
        target.replace(rng() % (target.size() - n + 1), n, find);
    }
    // Large targets only meet the larger blocks: one read per byte is slow.
    const std::size_t block = block_sizes[rng() % std::size(block_sizes)] *
                              (target.size() > 3000 ? 64 : 1);

    const std::size_t piece = piece_sizes[piece_rng() % std::size(piece_sizes)];

    const ModelResult want = perOffsetModel(target, find, replace);
    // Every kernel, each with one way of storing and of reading a window,
    // in turn; under wine a large target meets one kernel and one way, in
    // turn.
    const std::vector<ByteSearcher::Kernel> kernels =
        ByteSearcher::kernelsFor(n);
    const auto way = [&](std::size_t k, ByteSearcher::Kernel kernel) {
      switch (k % 4) {
        case 0:
          return mapped(block, kernel, piece);
        case 1:
          return copied(block, kernel, piece);
        case 2:
          return mapped(block, kernel, piece, WindowRead::kChosen);
        default:
          return positioned(block, kernel);
      }
    };
    std::vector<ScanOptions> ways;
    if (kEveryKernelOnLargeTargets || target.size() < 4096) {
      for (ByteSearcher::Kernel kernel : kernels)
        ways.push_back(
            way(ways.size() + static_cast<std::size_t>(round), kernel));
    } else {
      const auto turn = static_cast<std::size_t>(round / 10);
      ways.push_back(
          way(turn / kernels.size(), kernels[turn % kernels.size()]));
    }
    for (const ScanOptions& options : ways) {
      const ModelResult got = runScan(target, find, replace, options);
      ASSERT_EQ(want.bytes, got.bytes)
          << "target " << target << " find " << find << " replace " << replace
          << " " << describe(options);
      ASSERT_EQ(want.console, got.console)
          << "target " << target << " find " << find << " replace " << replace
          << " " << describe(options);
    }
  }
  forceOffsetCalls(OffsetCalls::kChosen);
}

// Wildcards: a `?` of the find string matches any byte, one of the replace
// string leaves the byte as it is. Overlaps and cascades go by the fixed
// bytes as the file holds them at each offset; a find string that ends in a
// wildcard may match on the file's last bytes.
TEST(PatchScan, WildcardsMatchAnyByteAndKeepTheBytesThere) {
  struct Case {
    std::string target, find, replace, want_bytes;
    std::vector<int> want_offsets;
  };
  const Case cases[] = {
      {"axbyc", "a?b", "??B", "axByc", {0}},
      {"a1c a2c", "a?c", "?Z?", "aZc aZc", {0, 4}},
      // Each replacement makes the next match: b?a at 0 writes "ab" over
      // its fixed bytes and keeps the middle, and so on.
      {"bxabxa", "b?a", "a?b", "axbaxb", {0, 3}},
      {"aaaa", "a?", "?a", "aaaa", {0, 1, 2}},
      {"abab", "?b", "b?", "bbbb", {0, 2}},
      {"abcab", "??c", "xy?", "xycab", {0}},
      {"..ab", "a?", "??", "..ab", {2}},
      {"ab\0"s, "b?", "cd", "acd", {1}},
      {"xa", "a?", "bb", "xa", {}},
  };
  for (const Case& c : cases) {
    for (const ScanOptions& options :
         {mapped(1), mapped(1024), copied(1), copied(3), positioned(1),
          positioned(2), positioned(1024)}) {
      const ModelResult got = runScan(c.target, wildcardString(c.find),
                                      wildcardString(c.replace), options);
      std::string want_console;
      for (int off : c.want_offsets)
        want_console += "Patched at " + std::to_string(off) + " byte.\r\n";
      EXPECT_EQ(c.want_bytes, got.bytes)
          << c.target << " " << c.find << " " << describe(options);
      EXPECT_EQ(want_console, got.console)
          << c.target << " " << c.find << " " << describe(options);
    }
  }
}

// Generated as above, with wildcards on either side: every kernel a string
// with wildcards can have, every way of storing, against the model.
TEST(PatchScan, WildcardsAgreeWithPerOffsetModelOnGeneratedInputs) {
  std::mt19937 rng(33);
  const std::string alphabets[] = {"a", "ab", "abc"};
  const std::size_t find_lengths[] = {2, 3, 4, 7, 8, 9, 16, 17, 33, 64, 255};
  const std::size_t block_sizes[] = {1, 3, 16, 256, 4096};
  const auto pick = [&](const std::string& alphabet, std::size_t length,
                        std::size_t wildcard_in) {
    std::string s(length, '\0');
    for (char& c : s)
      c = wildcard_in != 0 && rng() % wildcard_in == 0
              ? '?'
              : alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < kGeneratedRounds / 4; ++round) {
    const std::string& alphabet = alphabets[rng() % 3];
    const std::size_t n = find_lengths[rng() % std::size(find_lengths)];
    std::string find = pick(alphabet, n, 2 + rng() % 4);
    find[rng() % n] = alphabet[0];  // one fixed byte at least
    const std::string replace = pick(alphabet, n, rng() % 3);
    std::string target =
        pick(alphabet, rng() % (round % 5 == 0 ? 3000 : 300), 0);
    const WildcardString f = wildcardString(find), r = wildcardString(replace);
    const ModelResult want = perOffsetModel(target, f, r);
    const std::size_t block = block_sizes[rng() % std::size(block_sizes)];
    const std::vector<ByteSearcher::Kernel> kernels =
        ByteSearcher::kernelsFor(n, true);
    for (std::size_t k = 0; k < kernels.size(); ++k) {
      const std::size_t way = k + static_cast<std::size_t>(round);
      const ScanOptions options = way % 3 == 0 ? mapped(block, kernels[k], 7)
                                  : way % 3 == 1
                                      ? copied(block, kernels[k], 7)
                                      : positioned(block, kernels[k]);
      const ModelResult got = runScan(target, f, r, options);
      ASSERT_EQ(want.bytes, got.bytes)
          << "target " << target << " find " << find << " replace " << replace
          << " " << describe(options);
      ASSERT_EQ(want.console, got.console)
          << "target " << target << " find " << find << " replace " << replace
          << " " << describe(options);
    }
  }
}

}  // namespace
}  // namespace mervane
