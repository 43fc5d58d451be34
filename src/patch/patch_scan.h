// The patch stage: rewrites the target in place wherever the find string
// occurs, in increasing offset order, and reports each replacement.
//
// Every offset from 0 to size - n is examined against the bytes as they are
// at that moment (a wildcard of the find string matching any byte, one of
// the replace string leaving the byte there as it is), after all earlier
// replacements, so overlapping matches are all found and a replacement can
// create or remove the next match. Each replacement is in the file before its
// patch line, whole or not at all, and no byte outside a match is ever written.
// The file's length never changes: a target that shrinks under the run ends it
// with "Read past end of file", and no line is printed for bytes outside the
// file.
//
// The target is searched one window at a time, through a shared mapping of
// it or in copies of it, whichever the page cache makes faster, and in
// either way the search sees the file as it is now; windows overlap by
// n - 1 bytes, so a match across their edge is found. A window's first
// replacements are positioned writes, read back first where the search
// read a copy; the rest of a window dense with them are stored through its
// mapping, with no system call but their lines'. Where the file cannot be
// mapped, or a mapped page cannot be had, the scan goes on from there
// reading copies of the file in blocks, and writes each replacement once
// it has read the match back and found it still there. Which way each
// window is read, and why, is read_choice.h's.
//
// A fault in a mapped window jumps back to a return point set in the scan
// (patch_scan.cc), from accesses made there and in MappedStore
// (mapped_store.h): no frame between the two holds an object with a
// non-trivial destructor (system/fault_guard.h), and the window is owned a
// frame above the return point.
#ifndef MERVANE_PATCH_PATCH_SCAN_H_
#define MERVANE_PATCH_PATCH_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "job/job_stage.h"
#include "job/patch_settings.h"
#include "patch/scan_options.h"
#include "report/progress_line.h"
#include "report/reporter.h"
#include "system/platform.h"

namespace mervane {

// Opens, locks, patches and closes the target of `job`, as `settings` ask:
// a dry run opens it only to read and writes nothing; an expected count is
// checked by a read-only pass before anything is written, and a journal
// written. A count not met ends the run with kExitUnexpected.
void runPatchStage(const PatchJob& job, Reporter& reporter,
                   const PatchSettings& settings = {},
                   const ScanOptions& options = {});

struct ScanResult {
  bool wrote = false;  // to the file at all
  std::int64_t replacements = 0;
};

// Patches an open target whose size at the start is `size`, the matches in
// `range` alone, with `progress` told how far it has got.
// REQUIRES: 1 <= find.size() == replace.size() <= 255; block_size >= 1;
// window_size a multiple of the page size; piece_size >= 1;
// window_block_size >= 1.
ScanResult patchOpenTarget(const FileHandle& target, std::int64_t size,
                           const PatchStrings& strings, Reporter& reporter,
                           const ScanOptions& options = {},
                           const PatchRange& range = {},
                           ProgressLine* progress = nullptr);
// The same for strings without wildcards.
inline ScanResult patchOpenTarget(const FileHandle& target, std::int64_t size,
                                  std::string_view find,
                                  std::string_view replace, Reporter& reporter,
                                  const ScanOptions& options = {},
                                  const PatchRange& range = {}) {
  return patchOpenTarget(target, size, PatchStrings{find, replace}, reporter,
                         options, range);
}

}  // namespace mervane

#endif  // MERVANE_PATCH_PATCH_SCAN_H_
