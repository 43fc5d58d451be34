// The replacements a run would make, found without writing: a read-only pass
// over the target, which counts them for a dry run or an expected count, and
// gives the journal each one's offset and the bytes there before it.
//
// The target is read one window at a time through a mapping for reading
// alone, or in copies read in blocks where it cannot be mapped (or a hole
// would be filled by reading it so): as a run reads, each window's first
// piece weighed by its page faults (ReadChoice), and the rest of it read
// in copies where they cost less. Nothing read is changed: the bytes a
// run would have written are kept beside, in an overlay of the last
// replacement's n bytes, and the offsets within its reach are tested
// against the bytes as the run would leave them, so a replacement creates
// or removes the next match as in the file. Past the overlay the file's own
// bytes are what a run would see, and are searched as the run searches
// them. So the walk gives exactly the offsets a run that writes would patch,
// in the same order, whichever way it reads.
//
// A fault in a mapped window (the file cut short under the walk, a page
// that cannot be had) jumps back to the return point next() sets: next()
// holds no object with a non-trivial destructor, and the window is the
// walk's own, owned a frame above. The walk's state changes only after the
// accesses of a step, so after a fault it goes on in copies where it was,
// or ends the run where the file was cut.
#ifndef MERVANE_PATCH_REPLACEMENT_WALK_H_
#define MERVANE_PATCH_REPLACEMENT_WALK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bounded_string.h"
#include "job/patch_settings.h"
#include "patch/byte_search.h"
#include "patch/mapped_window.h"
#include "patch/scan_options.h"
#include "report/progress_line.h"
#include "system/mapping.h"
#include "system/platform.h"

namespace mervane {

class ReplacementWalk {
 public:
  // Over `file`, `size` bytes long, within `range`. A wildcard of the find
  // string matches any byte, one of the replace string keeps the byte there.
  // Of `options`, the window and block sizes count, and a positioned store
  // reads copies alone.
  // REQUIRES: 1 <= find.size() == replace.size() <= 255, the strings
  // outliving this; window_block_size >= 1; window_size a multiple of the
  // page size.
  ReplacementWalk(const FileHandle& file, std::int64_t size,
                  const PatchStrings& strings, const PatchRange& range,
                  const ScanOptions& options = {},
                  ProgressLine* progress = nullptr);

  // Moves to the next replacement. False when there is none left.
  bool next();

  // The current replacement's offset, and the n bytes there before it.
  std::int64_t offset() const { return offset_; }
  std::string_view before() const { return {before_, n_}; }
  // Replacements found so far, the current one included.
  std::int64_t count() const { return count_; }

 private:
  // Makes the bytes from `start` on the ones searched: the window that holds
  // it, mapped, or a block of copies.
  void viewFrom(std::int64_t start);
  // Whether the n bytes at `at`, as the run would have left them, match;
  // they are left in candidate_.
  bool composedMatch(std::int64_t at);
  // Takes the match at `at`, whose bytes are at `bytes`, as the current one.
  void take(std::int64_t at, const char* bytes);
  // After a fault in the window: the end of the run where the file was cut,
  // else copies from where the walk is.
  void afterFault();

  const FileHandle& file_;
  const std::int64_t size_;
  const PatchStrings strings_;
  const std::size_t n_;
  const std::int64_t max_;
  const std::int64_t window_size_;
  const std::size_t block_size_;
  ByteSearcher searcher_;
  ProgressLine* const progress_;
  // The last offset a match may start at, and the end of the bytes the
  // matches may span.
  std::int64_t last_;
  std::int64_t bytes_end_;
  bool map_;          // whether windows are still mapped
  const bool weigh_;  // whether a window's first piece is weighed
  const std::int64_t piece_size_;
  bool holes_matter_ = false;  // reading a hole through a mapping fills it
  std::optional<MappedWindow> window_;
  // The mapped window's end, and that of its first piece, weighed by the
  // page faults since faults_before_; copies up to copies_until_.
  std::int64_t window_end_ = 0;
  std::int64_t first_piece_end_ = -1;
  PageFaults faults_before_;
  std::int64_t copies_until_ = 0;
  std::unique_ptr<char[]> storage_;
  char* copy_ = nullptr;  // page-aligned, in storage_
  // What is searched: bytes view_[i] at the file's base_ + i, for i below
  // held_, for the matches that start before view_end_.
  const char* view_ = nullptr;
  std::int64_t base_ = 0;
  std::size_t held_ = 0;
  std::int64_t view_end_ = 0;
  // The next offset to test; the bytes at [overlay_from_, overlay_end_) as
  // the last replacement left them, which the file does not hold.
  volatile std::int64_t pos_ = 0;
  volatile std::int64_t overlay_end_ = 0;
  std::int64_t overlay_from_ = 0;
  char overlay_[BoundedString::kMaxLength];
  char candidate_[BoundedString::kMaxLength];
  std::int64_t offset_ = -1;
  volatile std::int64_t count_ = 0;
  char before_[BoundedString::kMaxLength];
};

}  // namespace mervane

#endif  // MERVANE_PATCH_REPLACEMENT_WALK_H_
