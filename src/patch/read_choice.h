// How the scan reads the target: each window (a stretch of the file mapped
// at once) through its mapping, or in copies read in blocks. The scan asks
// at three moments, and every reason for a way is given here, side by side:
//
//   mapWindow          at a window's start: its mapping, where the file is
//                      mappable, the options do not ask for copies, and no
//                      hole lies in the window that a mapped read would give
//                      storage to; else copies. Where the system counts no
//                      page faults (Windows), the choice has nothing to
//                      weigh a first piece by: copies, which wine reads
//                      faster than views, and the mapping once the window
//                      turns dense (mapFromMatch), unless the options ask
//                      for the mapping.
//   copiesForTheRest   after the first piece of a window searched through
//                      its mapping, where the options let the scan choose:
//                      copies from the next piece on, where the piece's page
//                      faults say copies cost less, unless the window is
//                      dense with matches, which are stored through the
//                      mapping whatever it costs to read.
//   mapFromMatch       at a match found in copies: back to the mapping, for
//                      the rest of a window grown dense with matches (of
//                      enough matches a page, denseWithin, where stores
//                      through a mapping cost by the page), or for
//                      that match alone where it spans a page edge (a kill
//                      can cut a positioned write between its pages), where
//                      the file is mappable and no hole lies under the bytes.
//
// The file stops being mappable, for the rest of the run, when a mapping of
// it is refused or a mapped page cannot be had (stopMapping): from then on
// every window is read in copies and every replacement written.
#ifndef MERVANE_PATCH_READ_CHOICE_H_
#define MERVANE_PATCH_READ_CHOICE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "patch/mapped_window.h"
#include "patch/scan_options.h"
#include "system/mapping.h"
#include "system/platform.h"

namespace mervane {

class ReadChoice {
 public:
  // For `file`, `size` bytes long when the run took it, and a find string
  // of `n` bytes.
  ReadChoice(const FileHandle& file, std::int64_t size, std::size_t n,
             const ScanOptions& options)
      : file_(file),
        size_(size),
        n_(n),
        read_(options.read),
        file_mappable_(options.store == StoreMethod::kMapped) {}

  bool fileMappable() const { return file_mappable_; }
  void stopMapping() { file_mappable_ = false; }

  // Whether the window whose matches span bytes [start, end) is searched
  // through its mapping.
  bool mapWindow(std::int64_t start, std::int64_t end) {
    return file_mappable_ && read_ != WindowRead::kCopied &&
           (read_ == WindowRead::kMapped || countsPageFaults()) &&
           noHoleIn(start, end);
  }

  // Whether a mapped window's first piece is weighed by its page faults.
  bool weighsFirstPiece() const { return read_ == WindowRead::kChosen; }
  // Whether the rest of a window whose first piece was searched through its
  // mapping since `before` is read in copies; `dense` when the window has
  // had as many matches as it writes.
  static bool copiesForTheRest(const PageFaults& before, bool dense) {
    return !dense && copiesCostLess(before);
  }

  // Whether `writes` replacements written within `span` bytes of a window
  // make it dense, so that the rest of its replacements are stored through
  // its mapping. Any span does where a store costs about what a write does;
  // where a mapping's first store to each page costs more
  // (matchesPerPageWorthStoring), only one of as many matches a page.
  static bool denseWithin(int writes, std::int64_t span) {
    const int per_page = matchesPerPageWorthStoring();
    return per_page == 0 ||
           span * per_page <= static_cast<std::int64_t>(writes) *
                                  static_cast<std::int64_t>(pageSize());
  }

  // Whether the matches from `offset`, one found in copies, up to `end` are
  // patched through the mapping: `end` is the window's for one `dense`,
  // else offset + 1.
  bool mapFromMatch(std::int64_t offset, bool dense, std::int64_t end) {
    return file_mappable_ && (dense || spansPageEdge(offset, n_)) &&
           noHoleIn(offset,
                    std::min(size_, end + static_cast<std::int64_t>(n_) - 1));
  }

 private:
  // Whether bytes [start, end) can be read through a mapping without giving
  // storage to holes in them.
  bool noHoleIn(std::int64_t start, std::int64_t end);
  // Whether the page faults since `before` say the piece just searched
  // would have cost less in copies.
  static bool copiesCostLess(const PageFaults& before);

  const FileHandle& file_;
  const std::int64_t size_;
  const std::size_t n_;
  const WindowRead read_;
  bool file_mappable_;
  // Unknown (-1) until the first window is weighed.
  int holes_fill_when_mapped_ = -1;
};

}  // namespace mervane

#endif  // MERVANE_PATCH_READ_CHOICE_H_
