// A replacement stored through a window's mapping under the fault guard,
// and what a fault leaves of it undone or made whole. A store that faults
// (the file cut short under it, a page that cannot be had) jumps back to the
// scan's return point, and the bytes of it in place then are known: the
// store goes a page at a time, so a replacement of n <= 255 bytes is in
// place on its first page, on both, or on neither.
//
// The fault guard's rule holds here as in its header (system/fault_guard.h):
// the return point is set in TargetScan's patchMapped (patch_scan.cc) and
// the accesses are made here, so store(), and everything it calls, holds
// no object with a non-trivial destructor, and what the jump cuts short is
// kept in the volatile members below. The window is owned a frame above the
// return point, by the scan.
#ifndef MERVANE_PATCH_MAPPED_STORE_H_
#define MERVANE_PATCH_MAPPED_STORE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "patch/mapped_window.h"
#include "patch/positioned_target.h"
#include "system/fault_guard.h"
#include "system/mapping.h"
#include "system/platform.h"

namespace mervane {

class MappedStore {
 public:
  // For `target`, `size` bytes long when the run took it.
  // `replace_fixed` is empty, or 0xFF for each fixed byte of the replace
  // string and 0 for each wildcard, whose byte is left as it is.
  // REQUIRES: find.size() == replace.size(); all outlive this.
  MappedStore(PositionedTarget& target, std::int64_t size,
              std::string_view find, std::string_view replace,
              std::string_view replace_fixed = {})
      : target_(target),
        size_(size),
        replace_(replace),
        replace_fixed_(replace_fixed),
        n_(find.size()),
        page_(pageSize()),
        find_ends_in_nul_(find.back() == '\0') {}

  // Stores the replacement over the match at `at` in a window, the file's
  // byte `offset`. A file cut short before the store's end, which only a
  // find string that ends in NUL can match past, has it undone, and the run
  // ends. In a job with wildcards the target holds the match
  // (PositionedTarget::holdMatch), and only the replace string's fixed
  // bytes are stored: a wildcard's byte is not written at all.
  // Inline: it is the dense run's inner step.
  void store(char* at, std::int64_t offset) {
    const std::size_t in_first_page =
        std::min(n_, page_ - static_cast<std::size_t>(
                                 reinterpret_cast<std::uintptr_t>(at) % page_));
    stored_ = 0;
    storing_at_ = offset;
    faultFence();
    // Stored page by page (n <= 255 spans at most two), so that after a
    // fault the bytes in place are known.
    if (in_first_page < n_) {
      // A store that takes its page's write fault half way through would
      // leave half a replacement to a kill at that fault.
      takeForWriting(at + n_ - 1);
      takeForWriting(at);
      faultFence();
    }
    storeBytes(at, 0, in_first_page);
    faultFence();
    stored_ = in_first_page;
    faultFence();
    if (in_first_page < n_) storeBytes(at, in_first_page, n_);
    faultFence();
    if (find_ends_in_nul_) {
      const std::int64_t now = target_.sizeNow();
      if (now < offset + static_cast<std::int64_t>(n_))
        undoCutStore(at, offset, now);
    }
    storing_at_ = -1;
    faultFence();
  }

  // Whether the find string can match past the end of a file cut short,
  // which every store and write must then look for.
  bool findEndsInNul() const { return find_ends_in_nul_; }

  struct Recovery {
    std::int64_t resume_at;  // the offset from which copies go on
    // A replacement made whole by a positioned write, which gets its line,
    // or -1.
    std::int64_t made_whole = -1;
  };
  // After a fault in `window`, with every offset before `resume_at` done:
  // ends the run where the file was cut (after undoing the store under
  // way), else makes the store under way whole or leaves it to the copies.
  Recovery recover(const MappedWindow& window, std::int64_t resume_at);

 private:
  // Takes the page that holds `byte` for writing, by storing the byte's own
  // value: the fault that may cost, and that a kill can end at, is over
  // before any byte of a replacement changes.
  static void takeForWriting(char* byte) {
    volatile char* const at = byte;
    *at = *at;
  }
  // Stores the replacement's bytes [begin, end) at `at`: its fixed ones.
  void storeBytes(char* at, std::size_t begin, std::size_t end) const {
    if (replace_fixed_.empty()) {
      std::memcpy(at + begin, replace_.data() + begin, end - begin);
      return;
    }
    for (std::size_t i = begin; i < end; ++i)
      if (replace_fixed_[i] != '\0') at[i] = replace_[i];
  }
  // Undoes the whole store at `at` in a file cut to `now` bytes, and ends
  // the run.
  [[noreturn]] void undoCutStore(char* at, std::int64_t offset,
                                 std::int64_t now);
  // Undoes the first `landed` bytes of a store at `at` (file offset
  // `offset`) in a file now `now` bytes long, through the mapping, which
  // never makes the file longer: the bytes the match held
  // (PositionedTarget::original) go back inside the file,
  // and zeros past its end, where the page that holds the end keeps what
  // was stored there (on tmpfs a file grown again would show it).
  void undo(char* at, std::int64_t offset, std::size_t landed,
            std::int64_t now) const;
  // The same after a fault, with the window guarded again: a further cut
  // faults there, and then nothing of the store is left to undo. The return
  // point is set here, so this frame holds only plain values.
  void undoGuarded(const MappedWindow& window, std::int64_t offset,
                   std::size_t landed, std::int64_t now) const;

  PositionedTarget& target_;
  const std::int64_t size_;
  const std::string_view replace_;
  const std::string_view replace_fixed_;
  const std::size_t n_;
  const std::size_t page_;  // pageSize(), asked once and not per store
  // Past the end of a file that shrank, the rest of its last page reads as
  // zeros without a fault: only such a string can match there (a wildcard's
  // byte in the find string is 0, so one that ends in a wildcard too).
  const bool find_ends_in_nul_;
  // The store under way (-1 for none), and how many of its bytes are
  // surely in place.
  volatile std::int64_t storing_at_ = -1;
  volatile std::size_t stored_ = 0;
};

}  // namespace mervane

#endif  // MERVANE_PATCH_MAPPED_STORE_H_
