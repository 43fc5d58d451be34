// read_ways_win32 TARGET STRING ROUNDS WAY...: the Windows twin of
// read_ways, for the ways Windows can read a file for the search. In
// interleaved rounds in one process it prints each way's median time and the
// medians of its per-round ratios to the first way. A way is one of:
//   read:K   each 16 MiB window read with ReadFile in K KiB copies
//   view     each window searched in place through a view of a mapping
// The Windows build makes it alone of the benchmarks (Google Benchmark is
// not built for Windows), as build/windows/bench/read_ways_win32.exe.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "patch/byte_search.h"

namespace {

constexpr std::int64_t kWindow = std::int64_t{16} << 20;

double now() {
  LARGE_INTEGER at, frequency;
  ::QueryPerformanceCounter(&at);
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(at.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

std::size_t searchAll(mervane::ByteSearcher& searcher, const char* bytes,
                      std::size_t held) {
  std::size_t count = 0;
  for (std::size_t at = searcher.find(bytes, held, 0);
       at != mervane::ByteSearcher::kNotFound;
       at = searcher.find(bytes, held, at + 1))
    ++count;
  return count;
}

void fail(const char* what) {
  std::fprintf(stderr, "%s failed: %lu\n", what, ::GetLastError());
  std::exit(1);
}

void readAt(HANDLE file, char* into, std::size_t length, std::int64_t at) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD got = 0;
  if (!::ReadFile(file, into, static_cast<DWORD>(length), &got, &where) ||
      got != length)
    fail("ReadFile");
}

// One pass; `piece` 0 for the view. Returns the matches found.
std::size_t runWay(std::size_t piece, HANDLE file, HANDLE mapping,
                   std::int64_t size, const std::string& find, char* buffer) {
  mervane::ByteSearcher searcher(find);
  const std::size_t n = find.size();
  std::size_t matches = 0;
  for (std::int64_t start = 0; start + static_cast<std::int64_t>(n) <= size;
       start += kWindow) {
    const std::int64_t end =
        std::min(size, start + kWindow + static_cast<std::int64_t>(n) - 1);
    const auto length = static_cast<std::size_t>(end - start);
    if (piece == 0) {
      void* const view = ::MapViewOfFile(
          mapping, FILE_MAP_READ | FILE_MAP_WRITE,
          static_cast<DWORD>(start >> 32), static_cast<DWORD>(start), length);
      if (view == nullptr) fail("MapViewOfFile");
      matches += searchAll(searcher, static_cast<const char*>(view), length);
      ::UnmapViewOfFile(view);
      continue;
    }
    for (std::size_t at = 0; at + n <= length; at += piece) {
      const std::size_t held = std::min(length - at, piece + n - 1);
      readAt(file, buffer, held, start + static_cast<std::int64_t>(at));
      matches += searchAll(searcher, buffer, held);
    }
  }
  return matches;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: read_ways_win32 TARGET STRING ROUNDS WAY...\n");
    return 2;
  }
  const HANDLE file =
      ::CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("CreateFile");
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file, &size)) fail("GetFileSizeEx");
  const HANDLE mapping =
      ::CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (mapping == nullptr) fail("CreateFileMapping");
  const std::string find = argv[2];
  const int rounds = std::atoi(argv[3]);
  std::vector<std::string> names;
  std::vector<std::size_t> pieces;
  std::size_t largest = 0;
  for (int i = 4; i < argc; ++i) {
    const std::string way = argv[i];
    names.push_back(way);
    pieces.push_back(way.rfind("read:", 0) == 0
                         ? std::strtoul(way.c_str() + 5, nullptr, 10) << 10
                         : 0);
    largest = std::max(largest, pieces.back());
  }
  std::vector<char> storage(largest + 256 + 4096);
  char* const buffer =
      storage.data() +
      (4096 - reinterpret_cast<std::uintptr_t>(storage.data()) % 4096) % 4096;

  std::vector<std::vector<double>> times(names.size());
  std::vector<std::size_t> counts(names.size());
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up
    for (std::size_t w = 0; w < names.size(); ++w) {
      const double begin = now();
      counts[w] = runWay(pieces[w], file, mapping, size.QuadPart, find, buffer);
      if (round >= 0) times[w].push_back(now() - begin);
    }
  }
  for (std::size_t w = 0; w < names.size(); ++w) {
    std::vector<double> ratios;
    for (std::size_t round = 0; round < times[w].size(); ++round)
      ratios.push_back(times[w][round] / times[0][round]);
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-10s %8.2f ms  / %s %.3f (%.3f-%.3f)  matches %zu\n",
                names[w].c_str(), median(times[w]) * 1e3, names[0].c_str(),
                median(ratios), sorted.front(), sorted.back(), counts[w]);
  }
  return 0;
}
