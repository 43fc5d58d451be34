// The replacements a run would make, found without writing: a read-only pass
// over the target in copies read in blocks, which counts them for a dry run
// or an expected count, and gives the journal each one's offset and the
// bytes there before it.
//
// Each replacement found is made in the walk's own copy, so that the
// matches after it see the bytes the run would have written there, as they
// would in the file: a replacement can create the next match or remove it.
// Only a match's last n - 1 bytes reach into the next block, and they are
// carried over into it, so the walk gives exactly the offsets a run that
// writes would patch, in the same order.
#ifndef MERVANE_PATCH_REPLACEMENT_WALK_H_
#define MERVANE_PATCH_REPLACEMENT_WALK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bounded_string.h"
#include "job/patch_settings.h"
#include "patch/byte_search.h"
#include "patch/patch_scan.h"
#include "report/progress_line.h"
#include "system/platform.h"

namespace mervane {

class ReplacementWalk {
 public:
  // Over `file`, `size` bytes long, within `range`. A wildcard of the find
  // string matches any byte, one of the replace string keeps the byte there.
  // REQUIRES: 1 <= find.size() == replace.size() <= 255, the strings
  // outliving this; block_size >= 1.
  ReplacementWalk(const FileHandle& file, std::int64_t size,
                  const PatchStrings& strings, const PatchRange& range,
                  std::size_t block_size = kDefaultWindowBlockSize,
                  ProgressLine* progress = nullptr);

  // Makes the current replacement, if any, and moves to the next one.
  // False when there is none left.
  bool next();

  // The current replacement's offset, and the n bytes there before it.
  std::int64_t offset() const { return base_ + static_cast<std::int64_t>(at_); }
  std::string_view before() const { return {before_, n_}; }
  // Replacements found so far, the current one included.
  std::int64_t count() const { return count_; }

 private:
  // Reads the block whose matches start at `start`, the bytes carried over
  // from the last one laid over its first ones.
  void readBlock(std::int64_t start);

  const FileHandle& file_;
  const std::string_view replace_;
  const std::string_view replace_fixed_;  // empty where all are fixed
  const std::size_t n_;
  const std::int64_t max_;
  const std::size_t block_size_;
  ByteSearcher searcher_;
  ProgressLine* const progress_;
  // The last offset a match may start at, and the end of the bytes the
  // matches may span.
  std::int64_t last_;
  std::int64_t bytes_end_;
  std::unique_ptr<char[]> storage_;
  char* bytes_ = nullptr;  // page-aligned, in storage_
  std::int64_t base_ = 0;  // the file offset of bytes_[0]
  std::size_t held_ = 0;
  std::int64_t block_end_ = 0;  // the matches of this block start before it
  std::size_t at_ = 0;          // the current match, in bytes_
  bool current_ = false;
  std::int64_t count_ = 0;
  char before_[BoundedString::kMaxLength];
};

}  // namespace mervane

#endif  // MERVANE_PATCH_REPLACEMENT_WALK_H_
