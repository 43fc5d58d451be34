// Throughput of ByteSearcher on data shaped like a binary, for each needle
// length and kernel. The needle never occurs, so each iteration scans the
// whole buffer, as the patcher does on a target with few matches.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "patch/byte_search.h"

namespace {

using mervane::ByteSearcher;

// Bytes drawn with a skew like a binary's: many zeros and small values, some
// text, everything else rarer.
const std::string& haystack() {
  static const std::string data = [] {
    std::mt19937 rng(1);
    std::string s(1 << 20, '\0');
    for (char& c : s) {
      const unsigned r = rng() % 100;
      c = static_cast<char>(r < 30   ? 0
                            : r < 60 ? rng() % 16
                            : r < 85 ? 'a' + rng() % 26
                                     : rng() % 255);  // never 0xff
    }
    return s;
  }();
  return data;
}

void searchNeverFound(benchmark::State& state, ByteSearcher::Kernel kernel) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  // Letters and 0xff, which the haystack lacks: the needle never occurs, yet
  // its letters give the prefilter candidates to reject.
  std::string needle(n, 'q');
  needle[0] = '\xff';
  if (n > 2) needle[n - 1] = 'e';
  const std::string& hay = haystack();
  ByteSearcher searcher(needle, kernel);
  for (auto _ : state) {
    benchmark::DoNotOptimize(searcher.find(hay.data(), hay.size(), 0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(hay.size()));
}

// Needle lengths of more than one byte: the pair kernels need two.
void multiByteLengths(benchmark::internal::Benchmark* b) {
  for (int n : {2, 3, 4, 8, 16, 32, 64, 255}) b->Arg(n);
}

void allLengths(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  multiByteLengths(b);
}

BENCHMARK_CAPTURE(searchNeverFound, auto, ByteSearcher::Kernel::kAuto)
    -> Apply(allLengths);
BENCHMARK_CAPTURE(searchNeverFound, memmem, ByteSearcher::Kernel::kMemmem)
    ->Apply(allLengths);
BENCHMARK_CAPTURE(searchNeverFound, pair_sse2, ByteSearcher::Kernel::kPairSse2)
    ->Apply(multiByteLengths);
BENCHMARK_CAPTURE(searchNeverFound, pair_avx2, ByteSearcher::Kernel::kPairAvx2)
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (ByteSearcher::cpuHasAvx2()) multiByteLengths(b);
    });

}  // namespace

BENCHMARK_MAIN();
