// read_ways TARGET STRING ROUNDS WAY...: times ways of reading a file for
// the search, in interleaved rounds in one process, and prints each way's
// median time and the medians of its per-round ratios to the first way.
// Every way searches the same 16 MiB windows with the patcher's search and
// must count the same matches. A way is one of:
//   map        each window searched in place through a shared mapping
//   copy:K     each window read with pread in K KiB copies, each searched
//   mapcopy:K  as copy:K, with each window mapped too (as for its stores)
//   touch      a byte of each cache line read through the mappings, no
//              search (the floor of a mapped search)
//   adapt:K    each 2 MiB stretch of a window searched the way that took
//              less time per byte lately, in the mapping or in K KiB
//              copies; every 16th stretch tries the other way
//   faults:K   each window searched through its mapping while its first
//              512 KiB took a fault per 256 KiB or fewer, else in K KiB
//              copies; while copying, every 4th window is tried again
// With COLD=1 in the environment the file is evicted before each pass.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "patch/byte_search.h"

namespace {

constexpr off_t kWindow = off_t{16} << 20;

struct Way {
  std::string name;
  enum { kMap, kCopy, kMapCopy, kTouch, kAdapt, kFaults } kind;
  std::size_t piece = 0;
};

double now() {
  timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  return static_cast<double>(at.tv_sec) +
         static_cast<double>(at.tv_nsec) * 1e-9;
}

std::size_t searchAll(mervane::ByteSearcher& searcher, const char* bytes,
                      std::size_t from, std::size_t held) {
  std::size_t count = 0;
  for (std::size_t at = searcher.find(bytes, held, from);
       at != mervane::ByteSearcher::kNotFound;
       at = searcher.find(bytes, held, at + 1))
    ++count;
  return count;
}

void readPiece(int fd, char* buffer, std::size_t held, off_t at) {
  if (::pread(fd, buffer, held, at) != static_cast<ssize_t>(held)) {
    std::perror("pread");
    std::exit(1);
  }
}

// The adaptive choice: per stretch, the way with the lower recent time per
// byte; the current way's is the least of its last 8 stretches.
struct Chooser {
  static constexpr int kProbeEvery = 16;
  double cost[2] = {-1, -1};  // ns per byte, mapped and copied
  double recent[2][8] = {};
  int filled[2] = {0, 0};
  int current = 0;
  long stretches = 0;
  int probes = 0, switches = 0;
  int pick() {
    if (cost[0] < 0) return 0;
    if (cost[1] < 0) return 1;
    return stretches % kProbeEvery == kProbeEvery - 1 ? 1 - current : current;
  }
  void record(int way, double per_byte) {
    ++stretches;
    double* r = recent[way];
    r[filled[way]++ % 8] = per_byte;
    double least = per_byte;
    for (int i = 0; i < std::min(8, filled[way]); ++i)
      least = std::min(least, r[i]);
    if (way != current) {
      ++probes;
      cost[way] = per_byte;  // one probe
    } else {
      cost[way] = least;
    }
    const int better =
        cost[1] >= 0 && cost[0] >= 0 ? (cost[1] < cost[0] ? 1 : 0) : current;
    if (better != current) {
      ++switches;
      current = better;
      filled[better] = 0;
      recent[better][filled[better]++] = cost[better];
    }
  }
};

long faultsSoFar() {
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Searches [from, length) of the window at `start` in copies of `piece`
// bytes. With REFRESH set, the rest of a piece is read again after each
// match, as after a console line.
std::size_t copySearch(mervane::ByteSearcher& searcher, int fd, char* buffer,
                       off_t start, std::size_t from, std::size_t length,
                       std::size_t piece_size, std::size_t n) {
  static const bool refresh = std::getenv("REFRESH") != nullptr;
  std::size_t count = 0;
  for (std::size_t piece = from; piece + n <= length;) {
    const std::size_t end = std::min(length, piece + piece_size + n - 1);
    readPiece(fd, buffer, end - piece, start + static_cast<off_t>(piece));
    std::size_t at = searcher.find(buffer, end - piece, 0);
    if (at == mervane::ByteSearcher::kNotFound || !refresh) {
      for (; at != mervane::ByteSearcher::kNotFound;
           at = searcher.find(buffer, end - piece, at + 1))
        ++count;
      piece = end - n + 1;
      continue;
    }
    ++count;
    // The rest of this piece, read again.
    const std::size_t rest = piece + at + 1;
    if (end - rest >= n) {
      readPiece(fd, buffer, end - rest, start + static_cast<off_t>(rest));
      for (std::size_t more = searcher.find(buffer, end - rest, 0);
           more != mervane::ByteSearcher::kNotFound;
           more = searcher.find(buffer, end - rest, more + 1))
        ++count;  // one refresh only
    }
    piece = end - n + 1;
  }
  return count;
}

// One pass over the file; returns the matches found.
std::size_t runWay(const Way& way, int fd, off_t size, std::string_view find,
                   char* buffer) {
  mervane::ByteSearcher searcher(find);
  const std::size_t n = find.size();
  std::size_t matches = 0;
  unsigned folded = 0;
  Chooser chooser;
  bool mapped_way = true;
  int window_index = 0, probes = 0;
  for (off_t start = 0; start + static_cast<off_t>(n) <= size;
       start += kWindow) {
    const off_t end =
        std::min(size, start + kWindow + static_cast<off_t>(n) - 1);
    const auto length = static_cast<std::size_t>(end - start);
    char* mapping = nullptr;
    if (way.kind != Way::kCopy && way.kind != Way::kAdapt &&
        way.kind != Way::kFaults) {
      void* const at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                              MAP_SHARED, fd, start);
      if (at == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
      }
      mapping = static_cast<char*>(at);
    }
    if (way.kind == Way::kTouch) {
      for (std::size_t at = 0; at < length; at += 64)
        folded += static_cast<unsigned char>(mapping[at]);
    } else if (way.kind == Way::kMap) {
      constexpr std::size_t kPiece = std::size_t{256} << 10;
      for (std::size_t piece = 0; piece + n <= length; piece += kPiece)
        matches += searchAll(searcher, mapping, piece,
                             std::min(length, piece + kPiece + n - 1));
    } else if (way.kind == Way::kFaults) {
      constexpr std::size_t kProbe = std::size_t{512} << 10;
      constexpr std::size_t kBytesPerFault = std::size_t{256} << 10;
      std::size_t from = 0;
      if (mapped_way || window_index % 4 == 0) {
        mapping = static_cast<char*>(::mmap(
            nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, start));
        const long before = faultsSoFar();
        const std::size_t probe_end = std::min(length, kProbe + n - 1);
        matches += searchAll(searcher, mapping, 0, probe_end);
        const long faults = faultsSoFar() - before;
        mapped_way = faults * static_cast<long>(kBytesPerFault) <=
                     static_cast<long>(probe_end);
        from = probe_end - n + 1;
        if (!mapped_way) ++probes;
        if (mapped_way) {
          constexpr std::size_t kPiece = std::size_t{256} << 10;
          for (std::size_t piece = from; piece + n <= length; piece += kPiece)
            matches += searchAll(searcher, mapping, piece,
                                 std::min(length, piece + kPiece + n - 1));
          from = length;
        }
      }
      matches +=
          copySearch(searcher, fd, buffer, start, from, length, way.piece, n);
      ++window_index;
      if (getenv("ADAPT_TRACE") && start + kWindow >= size)
        std::fprintf(stderr, "faults: mapped %d, copied probes %d\n",
                     mapped_way, probes);
    } else if (way.kind == Way::kAdapt) {
      constexpr std::size_t kStretch = std::size_t{2} << 20;
      for (std::size_t stretch = 0; stretch + n <= length;
           stretch += kStretch) {
        const int use = chooser.pick();
        const double begin = now();
        const std::size_t stretch_end =
            std::min(length, stretch + kStretch + n - 1);
        if (use == 0) {
          if (mapping == nullptr) {
            void* const at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                    MAP_SHARED, fd, start);
            mapping = static_cast<char*>(at);
          }
          constexpr std::size_t kPiece = std::size_t{256} << 10;
          for (std::size_t piece = stretch; piece + n <= stretch_end;
               piece += kPiece)
            matches += searchAll(searcher, mapping, piece,
                                 std::min(stretch_end, piece + kPiece + n - 1));
        } else {
          for (std::size_t piece = stretch; piece + n <= stretch_end;
               piece += way.piece) {
            const std::size_t held =
                std::min(stretch_end - piece, way.piece + n - 1);
            readPiece(fd, buffer, held, start + static_cast<off_t>(piece));
            matches += searchAll(searcher, buffer, 0, held);
          }
        }
        chooser.record(use, (now() - begin) * 1e9 /
                                static_cast<double>(stretch_end - stretch));
      }
      if (getenv("ADAPT_TRACE") && start + kWindow >= size)
        std::fprintf(stderr, "adapt: way %d probes %d switches %d\n",
                     chooser.current, chooser.probes, chooser.switches);
    } else {
      for (std::size_t piece = 0; piece + n <= length; piece += way.piece) {
        const std::size_t held = std::min(length - piece, way.piece + n - 1);
        if (::pread(fd, buffer, held, start + static_cast<off_t>(piece)) !=
            static_cast<ssize_t>(held)) {
          std::perror("pread");
          std::exit(1);
        }
        matches += searchAll(searcher, buffer, 0, held);
      }
    }
    if (mapping != nullptr) ::munmap(mapping, length);
  }
  const volatile unsigned sink = folded;
  static_cast<void>(sink);
  return matches;
}

Way parseWay(const std::string& text) {
  Way way{text, Way::kMap, 0};
  const auto colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  if (colon != std::string::npos)
    way.piece = std::strtoul(text.c_str() + colon + 1, nullptr, 10) << 10;
  if (kind == "map") {
    way.kind = Way::kMap;
  } else if (kind == "copy") {
    way.kind = Way::kCopy;
  } else if (kind == "mapcopy") {
    way.kind = Way::kMapCopy;
  } else if (kind == "faults") {
    way.kind = Way::kFaults;
  } else if (kind == "adapt") {
    way.kind = Way::kAdapt;
  } else if (kind == "touch") {
    way.kind = Way::kTouch;
  } else {
    std::fprintf(stderr, "unknown way %s\n", text.c_str());
    std::exit(2);
  }
  if (way.kind != Way::kMap && way.kind != Way::kTouch && way.piece == 0) {
    std::fprintf(stderr, "way %s needs a size in KiB\n", text.c_str());
    std::exit(2);
  }
  return way;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: read_ways TARGET STRING ROUNDS WAY...\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDWR);
  const off_t size = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
  if (size < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const std::string find = argv[2];
  const int rounds = std::atoi(argv[3]);
  std::vector<Way> ways;
  std::size_t largest = 0;
  for (int i = 4; i < argc; ++i) {
    ways.push_back(parseWay(argv[i]));
    largest = std::max(largest, ways.back().piece);
  }
  constexpr std::size_t kAlign = 4096;
  auto storage = std::make_unique_for_overwrite<char[]>(largest + 256 + kAlign);
  char* const buffer =
      storage.get() +
      (kAlign - reinterpret_cast<std::uintptr_t>(storage.get()) % kAlign) %
          kAlign;

  std::vector<std::vector<double>> times(ways.size());
  std::vector<std::size_t> counts(ways.size());
  const bool cold = std::getenv("COLD") != nullptr;
  for (int round = cold ? 0 : -1; round < rounds; ++round) {  // -1 warms up
    for (std::size_t w = 0; w < ways.size(); ++w) {
      if (cold) {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      }
      const double begin = now();
      counts[w] = runWay(ways[w], fd, size, find, buffer);
      if (round >= 0) times[w].push_back(now() - begin);
    }
  }
  for (std::size_t w = 0; w < ways.size(); ++w) {
    std::vector<double> ratios;
    for (std::size_t round = 0; round < static_cast<std::size_t>(rounds);
         ++round)
      ratios.push_back(times[w][round] / times[0][round]);
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-12s %8.2f ms  ÷ %s %.3f (%.3f–%.3f)  matches %zu\n",
                ways[w].name.c_str(), median(times[w]) * 1e3,
                ways[0].name.c_str(), median(ratios), sorted.front(),
                sorted.back(), counts[w]);
  }
  return 0;
}
