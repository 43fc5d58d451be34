// The journal: what a run is about to change, written before it changes
// anything, so that `mervane --undo JOURNAL` can put the old bytes back.
//
// It is a new file, never one that exists and never through a link, for
// the user alone. A header names the target (its name as the job gave it,
// and its size), the find and replace strings and how many replacements
// follow; each replacement is its offset and the n bytes there before it,
// in the order the run makes them. The count is written last, then the
// journal is flushed to storage, all before the target's first write: a
// journal whose count was never written is cut short, and refused.
//
// All numbers are little-endian:
//
//   0   8  "MRVJRNL1"
//   8   8  the target's size
//   16  8  the count of replacements, all ones until it is written
//   24  1  n, the strings' length
//   25  1  the target name's length, L
//   26  L  the target's name
//   ..  n  the find bytes
//   ..  n  the replace bytes
//   ..  n  for each byte of a replacement, 1 where the run writes it
//   then, count times: 8 bytes of offset, n bytes before the replacement
//
// The undo takes the replacements newest first and puts back the old bytes
// of each where the file still holds the bytes the run wrote there, so that
// of a cascade, each replacement is undone over the bytes the next one's
// undo left; where the file holds anything else there, it is left alone.
// A run writes in order, so the replacements newer than the newest one in
// the file are those a run stopped short of (or an undo took back): one of
// them is reported as never made where the file holds what was there
// before it, or before the older ones it overlaps, if the run stopped
// before those; anything else is a change since.
#ifndef MERVANE_PATCH_JOURNAL_H_
#define MERVANE_PATCH_JOURNAL_H_

#include <cstdint>
#include <string>

#include "base/bounded_string.h"
#include "job/job_stage.h"
#include "job/patch_settings.h"
#include "report/progress_line.h"
#include "report/reporter.h"
#include "system/platform.h"

namespace mervane {

// Creates the journal `path` and writes into it the replacements a run in
// `range` would make in `target`, `size` bytes long, read without writing;
// flushes and closes it. Returns their count. A name already taken, by a
// link too, ends the run with "Journal already exists!", status 1.
std::int64_t writeJournal(const std::string& path, const PatchJob& job,
                          const FileHandle& target, std::int64_t size,
                          const PatchRange& range, Reporter& reporter,
                          ProgressLine* progress = nullptr);

// Undoes the run that wrote the journal `journal_name`, already announced,
// with a line for each replacement, newest first: "Restored at N byte.",
// "Skipped at N byte: changed since." or, one the run never made, "Not
// patched at N byte.". A journal that another user may have written, is
// not one, is cut short or damaged, or is for a file of another size is
// refused, status 1, before anything is written.
void runUndo(Reporter& reporter, const BoundedString& journal_name);

}  // namespace mervane

#endif  // MERVANE_PATCH_JOURNAL_H_
