// Throughput of ByteSearcher on data shaped like a binary, for each needle
// length and each kernel this CPU can run. The needle never occurs, so each
// iteration scans the whole buffer, as the patcher does on a target with few
// matches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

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
      const auto r = static_cast<unsigned>(rng() % 100);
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

// The prefilter's worst case, in which a searcher gives way to its linear
// fallback: n - 1 'a' and a 'b', over and over, against n 'a', which never
// occur. Only the fallbacks are timed; a pair kernel ends up as one of them.
void searchAdversarial(benchmark::State& state, ByteSearcher::Kernel kernel) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string needle(n, 'a');
  std::string hay;
  while (hay.size() < (1u << 20)) hay += std::string(n - 1, 'a') + "b";
  ByteSearcher searcher(needle, kernel);
  for (auto _ : state) {
    benchmark::DoNotOptimize(searcher.find(hay.data(), hay.size(), 0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(hay.size()));
}

bool takes(ByteSearcher::Kernel kernel, std::size_t n) {
  const std::vector<ByteSearcher::Kernel> kernels = ByteSearcher::kernelsFor(n);
  return std::find(kernels.begin(), kernels.end(), kernel) != kernels.end();
}

benchmark::internal::Benchmark* add(const char* what,
                                    ByteSearcher::Kernel kernel,
                                    void (*run)(benchmark::State&,
                                                ByteSearcher::Kernel)) {
  return benchmark::RegisterBenchmark(
      (std::string(what) + "/" + ByteSearcher::kernelName(kernel)).c_str(), run,
      kernel);
}

}  // namespace

// Every kernel this CPU can run, for each needle length it takes (the pair
// kernels need two bytes), and the automatic choice.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<ByteSearcher::Kernel> kernels = {ByteSearcher::Kernel::kAuto,
                                               ByteSearcher::Kernel::kMemchr};
  for (ByteSearcher::Kernel kernel : ByteSearcher::kernelsFor(2))
    kernels.push_back(kernel);
  for (ByteSearcher::Kernel kernel : kernels) {
    auto* bench = add("searchNeverFound", kernel, searchNeverFound);
    for (std::size_t n : {1u, 2u, 3u, 4u, 8u, 16u, 32u, 64u, 255u})
      if (kernel == ByteSearcher::Kernel::kAuto || takes(kernel, n))
        bench->Arg(static_cast<std::int64_t>(n));
  }
  for (ByteSearcher::Kernel kernel : kernels)
    if (ByteSearcher::isLinear(kernel))
      add("searchAdversarial", kernel, searchAdversarial)
          ->Arg(4)
          ->Arg(8)
          ->Arg(16)
          ->Arg(64)
          ->Arg(255);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
