// Positioned access to the open target, for one find and replace string of
// n bytes: the read back that tells whether a match is still in the file,
// the positioned write of a replacement, and the roll back that puts the
// find bytes back over a replacement that failed part way, so that the file
// never keeps half of one. The scan uses it for every replacement that is
// written rather than stored through a mapping, and to find out, after a
// fault or a shrink, what the file holds now.
#ifndef MERVANE_PATCH_POSITIONED_TARGET_H_
#define MERVANE_PATCH_POSITIONED_TARGET_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "system/platform.h"

namespace mervane {

class PositionedTarget {
 public:
  // REQUIRES: find.size() == replace.size(); both outlive this.
  PositionedTarget(const FileHandle& file, std::string_view find,
                   std::string_view replace)
      : file_(file), find_(find), replace_(replace) {}

  const FileHandle& file() const { return file_; }

  // Reads the n bytes at `offset` into `into`, and whether they are still
  // the find bytes.
  bool readBack(std::int64_t offset, char* into) const;

  // Writes the replacement at `offset`, from its byte `from` on: the bytes
  // before it are in place already. One that fails is rolled back whole and
  // ends the run.
  void writeReplacement(std::int64_t offset, std::size_t from = 0) const;

  // Puts the find bytes back over the first `landed` bytes of a replacement
  // at `offset`. Those bytes are in place already, so this needs no new
  // room on the disk. Best effort, on the way to a failure report.
  void rollBack(std::int64_t offset, std::size_t landed) const;

  std::int64_t sizeNow() const;
  // Ends the run with "Read past end of file" when the file is now shorter
  // than `end`.
  void failIfCutBefore(std::int64_t end) const;

 private:
  const FileHandle& file_;
  const std::string_view find_;
  const std::string_view replace_;
};

}  // namespace mervane

#endif  // MERVANE_PATCH_POSITIONED_TARGET_H_
