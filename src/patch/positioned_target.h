// Positioned access to the open target, for one find and replace string of
// n bytes: the read back that tells whether a match is still in the file,
// the positioned write of a replacement, and the roll back that puts the
// find bytes back over a replacement that failed part way, so that the file
// never keeps half of one. The scan uses it for every replacement that is
// written rather than stored through a mapping, and to find out, after a
// fault or a shrink, what the file holds now.
//
// Another process may cut the file while a replacement is under way: a
// read back finds the match, the cut lands, and the write that follows
// makes the file long again, with a hole up to the replacement. POSIX has
// no write that refuses to extend a file, so where another program can cut
// the open file at all, the file's size is asked just before each write
// (a file already cut short of the replacement gets no write) and just
// after it, and a write that the file did not keep is taken back, never
// below the length the cut left. The cut may have landed anywhere up to
// the replacement's end, inside the match too, which the write then hides:
// only a hole that opened, since the last look, in data that ran up to
// the replacement shows it behind the replacement. There the file goes
// back to the hole's start; elsewhere it keeps the replacement's end, with
// the find bytes put back.
//
// In a job with wildcards the bytes a match holds are held first
// (holdMatch): its replacement takes them where the replace string has a
// wildcard, and a roll back puts them back. A replacement is still one
// write of all its n bytes, read back just before as any match is, so that
// a kill cannot leave a part of it.
#ifndef MERVANE_PATCH_POSITIONED_TARGET_H_
#define MERVANE_PATCH_POSITIONED_TARGET_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "system/platform.h"

namespace mervane {

class PositionedTarget {
 public:
  // `found_size` is the file's size when the run took it.
  // REQUIRES: find.size() == replace.size(); both outlive this.
  // `find_fixed` and `replace_fixed` are empty, or 0xFF for each fixed
  // byte and 0 for each wildcard of their string.
  PositionedTarget(const FileHandle& file, std::int64_t found_size,
                   std::string_view find, std::string_view replace,
                   std::string_view find_fixed = {},
                   std::string_view replace_fixed = {})
      : file_(file),
        found_size_(found_size),
        // A device keeps its size, and has no holes to ask about.
        may_be_cut_(othersCanCutAnOpenFile() &&
                    isRegularFile(file, IoOp::kTargetSize)),
        find_(find),
        replace_(replace),
        find_fixed_(find_fixed),
        replace_fixed_(replace_fixed),
        wildcards_(!find_fixed.empty() || !replace_fixed.empty()) {}

  bool wildcards() const { return wildcards_; }
  // For a job with wildcards: holds the n bytes a match holds now, at
  // `bytes`, for its replacement and its roll back.
  void holdMatch(const char* bytes);
  // The n bytes a replacement writes: the replace string, with the held
  // match's bytes at its wildcards.
  const char* replacement() const {
    return wildcards_ ? held_replacement_ : replace_.data();
  }
  // The n bytes that were there before it: the find string, or the held
  // match.
  const char* original() const {
    return wildcards_ ? held_match_ : find_.data();
  }
  // Whether the n bytes at `bytes` match the find string.
  bool matches(const char* bytes) const;

  const FileHandle& file() const { return file_; }

  // Reads the n bytes at `offset` into `into`, and whether they still
  // match the find string (then held, in a job with wildcards). A file that
  // ends before them was cut: the run ends with "Read past end of file".
  bool readBack(std::int64_t offset, char* into);

  // Writes the replacement at `offset`, from its byte `from` on: the bytes
  // before it are in place already. One that fails is rolled back whole and
  // ends the run. So does one after which the file, shorter than the run
  // found it, ends at or inside the replacement: the file did not keep it,
  // so it gets no patch line. What of it is in the file is rolled back, and
  // what the write may have added to the file is taken back.
  void writeReplacement(std::int64_t offset, std::size_t from = 0);

  // Puts the find bytes back over the first `landed` bytes of a replacement
  // at `offset`. Those bytes are in place already, so this needs no new
  // room on the disk. Best effort, on the way to a failure report.
  void rollBack(std::int64_t offset, std::size_t landed) const;

  std::int64_t sizeNow() const;
  // Ends the run with "Read past end of file" when the file is now shorter
  // than `end`.
  void failIfCutBefore(std::int64_t end) const;

 private:
  // Takes the file's storage count `blocks`, seen now: one lower than the
  // last seen means a hole may have opened, and what is known of the
  // file's data is forgotten.
  void noteStorage(std::int64_t blocks);
  // Makes [data_from_, data_to_) the stretch of data with no hole in it
  // that holds `offset`, as the file is before a write there, or an empty
  // one at `offset`, where `offset` lies in a hole or the system cannot
  // tell.
  void learnDataUpTo(std::int64_t offset);
  // Where a write at `offset` into a file cut short, which has just ended it
  // at offset + n, shows the cut to have landed: the start of a hole that
  // runs up to the block the write gave storage to, where the file held
  // data from there up to the replacement before the write; else kNoOffset.
  std::int64_t cutShownBefore(std::int64_t offset) const;
  // Takes back what that write added: the file goes back to where the cut
  // shows, else keeps its length and gets the find bytes back.
  void takeBackExtension(std::int64_t offset) const;

  const FileHandle& file_;
  const std::int64_t found_size_;
  const bool may_be_cut_;
  const std::string_view find_;
  const std::string_view replace_;
  const std::string_view find_fixed_;
  const std::string_view replace_fixed_;
  const bool wildcards_;
  char held_match_[256] = {};
  char held_replacement_[256] = {};
  // The stretch of data that held the last write: asked at the first write
  // and at one past it, and again after the file's storage count went
  // down.
  // kNoOffset: nothing known.
  std::int64_t data_from_ = 0;
  std::int64_t data_to_ = kNoOffset;
  std::int64_t blocks_seen_ = -1;
};

}  // namespace mervane

#endif  // MERVANE_PATCH_POSITIONED_TARGET_H_
