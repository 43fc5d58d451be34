// What a scan is given: the job's strings, and the options of a scan with
// their defaults: the sizes it reads the target in, the search kernel, and
// the ways of reading a window and storing a replacement that a test or a
// benchmark may force. A run of the program takes the defaults.
#ifndef MERVANE_PATCH_SCAN_OPTIONS_H_
#define MERVANE_PATCH_SCAN_OPTIONS_H_

#include <cstddef>
#include <string_view>

#include "patch/byte_search.h"

namespace mervane {

// A job's two strings, and where they have wildcards: 0xFF for each fixed
// byte and 0 for each wildcard (PatchJob's find_fixed and replace_fixed),
// or empty where a string has none.
struct PatchStrings {
  std::string_view find;
  std::string_view replace;
  std::string_view find_fixed = {};
  std::string_view replace_fixed = {};
};

inline constexpr std::size_t kDefaultBlockSize = std::size_t{1} << 20;
inline constexpr std::size_t kDefaultWindowSize = std::size_t{16} << 20;
inline constexpr std::size_t kDefaultPieceSize = std::size_t{256} << 10;
inline constexpr std::size_t kDefaultWindowBlockSize = std::size_t{128} << 10;

enum class StoreMethod {
  kMapped,      // search and store through mappings, copies where refused
  kPositioned,  // copies and a positioned write per replacement only
};

// How a window that can be mapped is searched.
enum class WindowRead {
  kChosen,  // as its first piece's page faults say: the mapping, or copies
  kMapped,  // through its mapping
  kCopied,  // in copies, and through its mapping once dense with matches
};

struct ScanOptions {
  StoreMethod store = StoreMethod::kMapped;
  std::size_t block_size = kDefaultBlockSize;  // of a copy
  ByteSearcher::Kernel kernel = ByteSearcher::Kernel::kAuto;
  std::size_t window_size = kDefaultWindowSize;  // of a mapping
  // Of the stretches a window is searched in, each read into the cache
  // first where the search is linear.
  std::size_t piece_size = kDefaultPieceSize;
  WindowRead read = WindowRead::kChosen;
  // Of a copy of a window that could be mapped, which is read again after
  // each line.
  std::size_t window_block_size = kDefaultWindowBlockSize;
};

}  // namespace mervane

#endif  // MERVANE_PATCH_SCAN_OPTIONS_H_
