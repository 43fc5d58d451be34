// The patch stage: rewrites the target in place wherever the find string
// occurs, in increasing offset order, and reports each replacement.
//
// Every offset from 0 to size - n is examined against the bytes as they are
// at that moment, after all earlier replacements, so overlapping occurrences
// are all found and a replacement can create or remove the next match. The
// target is read in blocks; the last n - 1 bytes of each block are carried
// into the next, so matches across block edges are found. Each replacement
// is written to the file before its patch line, and nothing outside a
// matched window is ever written.
#ifndef MERVANE_PATCH_PATCH_SCAN_H_
#define MERVANE_PATCH_PATCH_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/platform.h"
#include "job/job_stage.h"
#include "patch/byte_search.h"
#include "report/reporter.h"

namespace mervane {

inline constexpr std::size_t kDefaultBlockSize = std::size_t{1} << 20;

// Opens, locks, patches and closes the target of `job`.
void runPatchStage(const PatchJob& job, Reporter& reporter);

// Patches the first `size` bytes of an open target, reading `block_size`
// bytes at a time. `kernel` picks the search method, for tests.
// REQUIRES: 1 <= find.size() == replace.size(); block_size >= 1.
void patchOpenTarget(const FileHandle& target, std::int64_t size,
                     std::string_view find, std::string_view replace,
                     Reporter& reporter, std::size_t block_size,
                     ByteSearcher::Kernel kernel = ByteSearcher::Kernel::kAuto);

}  // namespace mervane

#endif  // MERVANE_PATCH_PATCH_SCAN_H_
