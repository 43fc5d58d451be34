// The patch stage's scan. TargetScan walks the target one window at a time
// and says which way each goes: through a MappedWindow of it, or through
// copies read in blocks, where the mapping would cost more, fill the file's
// holes, or cannot be had. It holds the policies that choose: for reading a
// window, for holes, for storing a replacement (a positioned write, or a
// store through the mapping), and for going on in copies after a fault in a
// window. The positioned reads and writes are PositionedTarget's.
#include "patch/patch_scan.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

#include "patch/mapped_window.h"
#include "patch/positioned_target.h"
#include "report/messages.h"
#include "system/fault_guard.h"
#include "system/run_end.h"

namespace mervane {

namespace {

// Keeps the compiler from moving memory accesses across this point, so that
// the state a fault handler's jump finds is the state at the faulting access.
void faultFence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// Takes the page that holds `byte` for writing, by storing the byte's own
// value: the fault that may cost, and that a kill can end at, is over
// before any byte of a replacement changes.
void takeForWriting(char* byte) {
  volatile char* const at = byte;
  *at = *at;
}

// Reads a byte of each cache line of [begin, begin + length).
void readIntoCache(const char* begin, std::size_t length) {
  unsigned folded = 0;
  for (std::size_t at = 0; at < length; at += 64)
    folded += static_cast<unsigned char>(begin[at]);
  const volatile unsigned sink = folded;
  static_cast<void>(sink);
}

// Where copies of the file are read: allocated when the scan first needs
// one, page-aligned, with room for a block, a lead before it and a match
// across its end.
class CopyBuffer {
 public:
  // A page edge of the file is read to a page-aligned address: the kernel
  // copies between differently aligned addresses several times slower.
  // Tiny test blocks skip the lead.
  static constexpr std::int64_t kAlign = 4096;

  // REQUIRES: block_size >= every block read into it.
  explicit CopyBuffer(std::size_t block_size)
      : block_size_(block_size),
        lead_room_(block_size >= kAlign ? kAlign : 0) {}

  // Where a block of `block_size` bytes that starts at `at` is read from.
  static std::int64_t readFrom(std::int64_t at, std::size_t block_size) {
    return at - at % (block_size >= kAlign ? kAlign : 1);
  }

  char* bytes() {
    if (bytes_ == nullptr) {
      storage_ = std::make_unique_for_overwrite<char[]>(
          static_cast<std::size_t>(kAlign + lead_room_) + block_size_ +
          BoundedString::kMaxLength);
      const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
      bytes_ = storage_.get() + (kAlign - address % kAlign) % kAlign;
    }
    return bytes_;
  }

 private:
  const std::size_t block_size_;
  const std::int64_t lead_room_;
  std::unique_ptr<char[]> storage_;
  char* bytes_ = nullptr;
};

class TargetScan {
 public:
  TargetScan(const FileHandle& target, std::int64_t size, std::string_view find,
             std::string_view replace, Reporter& reporter,
             const ScanOptions& options)
      : target_(target, size, find, replace),
        size_(size),
        find_(find),
        replace_(replace),
        n_(find.size()),
        reporter_(reporter),
        options_(options),
        searcher_(find, options.kernel),
        // Past the end of a file that shrank, the rest of its last page
        // reads as zeros without a fault: only such a string can match there.
        find_ends_in_nul_(find.back() == '\0'),
        method_(options.store),
        copy_(std::max(options.block_size, options.window_block_size)) {}

  void run();
  bool wrote() const { return wrote_; }

 private:
  // Whether bytes [start, end) can be searched through a mapping without
  // giving storage to holes in them.
  bool mappable(std::int64_t start, std::int64_t end);
  enum class MappedEnd {
    kDone,
    kFaulted,       // done before resume_at_; positioned writes from there
    kCopiesChosen,  // done before resume_at_; copies go on from there
  };
  // Patches the matches that start in `window` from `start` on, searching
  // it. With `choose`, stops after the first piece when its page faults say
  // copies of the rest cost less.
  MappedEnd patchMapped(const MappedWindow& window, std::int64_t start,
                        bool choose);
  // Patches the matches that start in [start, end), searching copies read
  // in blocks. Returns the offset before which every match is done: `end`,
  // or resume_at_ after a fault in a mapping it went on through.
  std::int64_t patchCopied(std::int64_t start, std::int64_t end);
  // Patches, through a mapping, the matches from `offset` on that a window
  // searched in copies gives to it, up to `end`: the rest of a window grown
  // dense, or a replacement that spans a page edge, alone. False when the
  // mapping was refused or faulted: positioned writes from resume_at_ on.
  bool patchThroughMapping(std::int64_t offset, std::int64_t end);
  // Whether the page faults since `before` say the piece just searched
  // would have cost less in copies.
  static bool copiesCostLess(const PageFaults& before);
  bool spansPageEdge(std::int64_t offset) const {
    const auto page = static_cast<std::int64_t>(pageSize());
    return offset % page + static_cast<std::int64_t>(n_) > page;
  }

  // Finds every match that starts in bytes [from, held - n], which hold the
  // file from offset `base`, replaces it in the file and in memory through
  // `store`, which says whether it did, and writes its line.
  template <typename Store>
  void replaceMatches(char* bytes, std::size_t from, std::size_t held,
                      std::int64_t base, Store store);
  // Replaces a match found in the window at `at`.
  bool storeMapped(char* at, std::int64_t offset);
  // Writes a replacement found in the copy at `in_copy`, if the file still
  // holds the find bytes there; the copy takes what the file holds.
  bool storePositioned(char* in_copy, std::int64_t offset);
  // Undoes the first `landed` bytes of a store at `at` (file offset
  // `offset`) in a file now `now` bytes long, through the mapping, which
  // never makes the file longer: the find bytes go back inside the file,
  // and zeros past its end, where the page that holds the end keeps what
  // was stored there (on tmpfs a file grown again would show it).
  void undoStore(char* at, std::int64_t offset, std::size_t landed,
                 std::int64_t now) const;
  // The same after a fault, with the window guarded again: a further cut
  // faults there, and then nothing of the store is left to undo. The return
  // point is set here, so this frame holds only plain values.
  void undoStoreGuarded(const MappedWindow& window, std::int64_t offset,
                        std::size_t landed, std::int64_t now) const;
  // After a fault in `window`: ends the run when it must, else returns the
  // offset from which copies go on.
  std::int64_t recoverFromFault(const MappedWindow& window);

  PositionedTarget target_;
  const std::int64_t size_;
  const std::string_view find_;
  const std::string_view replace_;
  const std::size_t n_;
  Reporter& reporter_;
  const ScanOptions options_;
  ByteSearcher searcher_;
  const bool find_ends_in_nul_;
  StoreMethod method_;  // kPositioned from the first refusal or fault on
  bool stored_through_mapping_ = false;
  bool wrote_ = false;  // to the file, by either path
  // Replacements in the current window written with positioned writes, of
  // at most kWritesPerWindow.
  static constexpr int kWritesPerWindow = 256;
  int window_writes_ = 0;
  // The most minor faults the first piece of a window may take with the
  // rest of it still searched through the mapping.
  static constexpr std::int64_t kFaultsPerPiece = 2;
  // Unknown (-1) until the first window is mapped.
  int holes_fill_when_mapped_ = -1;
  CopyBuffer copy_;

  // What a fault in the window must find as it was: the next offset to
  // test, and the replacement under way (-1 for none) with how many of its
  // bytes are surely in place.
  volatile std::int64_t resume_at_ = 0;
  volatile std::int64_t storing_at_ = -1;
  volatile std::size_t stored_ = 0;
};

void TargetScan::run() {
  const auto n = static_cast<std::int64_t>(n_);
  const auto window_size = static_cast<std::int64_t>(options_.window_size);
  const std::int64_t last = size_ - n;
  for (std::int64_t start = 0; start <= last;) {
    stopIfRequested();
    const std::int64_t end =
        std::min(last + 1, start - start % window_size + window_size);
    // What the matches that start in [start, end) span.
    const std::int64_t bytes_end = std::min(size_, end + n - 1);
    window_writes_ = 0;
    if (method_ == StoreMethod::kMapped &&
        options_.read != WindowRead::kCopied && mappable(start, bytes_end)) {
      const MappedWindow window(target_.file(), start, bytes_end);
      if (!window.mapped()) {
        // Refused: copies and positioned writes from here on.
        method_ = StoreMethod::kPositioned;
      } else {
        const MappedEnd how =
            patchMapped(window, start, options_.read == WindowRead::kChosen);
        // Every offset before resume_at_ is done.
        if (how != MappedEnd::kCopiesChosen) {
          start = how == MappedEnd::kDone ? end : resume_at_;
          continue;
        }
        start = resume_at_;
      }
    }
    start = patchCopied(start, end);
  }
  target_.failIfCutBefore(size_);
  // Stores through a mapping do not move every file system's modification
  // time (tmpfs keeps it); a patched file's must move, as after a write.
  if (stored_through_mapping_) markModified(target_.file(), IoOp::kTargetWrite);
}

bool TargetScan::mappable(std::int64_t start, std::int64_t end) {
  if (holes_fill_when_mapped_ < 0)
    holes_fill_when_mapped_ =
        mappedReadsFillHoles(target_.file(), IoOp::kTargetHoles);
  if (holes_fill_when_mapped_ == 0) return true;
  const std::int64_t hole = nextHole(target_.file(), start, IoOp::kTargetHoles);
  // No data from `start` on: the file has been cut there or before.
  if (hole == kNoOffset) failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
  return hole >= end;
}

// The fault return point is set here, so from it on this frame, and every
// one it calls that touches the window, holds no object with a non-trivial
// destructor (system/fault_guard.h); the window is owned by the caller.
TargetScan::MappedEnd TargetScan::patchMapped(const MappedWindow& window,
                                              std::int64_t start, bool choose) {
  resume_at_ = start;
  storing_at_ = -1;
  const PageFaults before = choose ? pageFaultsSoFar() : PageFaults{};
  faultFence();
  if (MERVANE_SET_FAULT_RETURN_POINT() != 0) {
    method_ = StoreMethod::kPositioned;
    resume_at_ = recoverFromFault(window);
    return MappedEnd::kFaulted;
  }
  // Searched a piece at a time: a linear search, once the prefilter has
  // given way, skips through the bytes in a pattern the hardware does not
  // read ahead for, and over a mapping it took several times the time it
  // takes on a copy (the README has the figures). Reading each piece into
  // the cache first gives that back.
  char* const bytes = window.bytes();
  const std::size_t length = window.length();
  const std::size_t piece_size = options_.piece_size;
  const auto first = static_cast<std::size_t>(start - window.offset());
  for (std::size_t piece = first; piece + n_ <= length; piece += piece_size) {
    const std::size_t held = std::min(length, piece + piece_size + n_ - 1);
    if (searcher_.linear()) readIntoCache(bytes + piece, held - piece);
    replaceMatches(bytes, piece, held, window.offset(),
                   [this](char* at, std::int64_t offset) {
                     return storeMapped(at, offset);
                   });
    // A window dense with matches is stored through its mapping, whatever
    // it costs to read.
    if (choose && piece == first && window_writes_ < kWritesPerWindow &&
        copiesCostLess(before)) {
      resume_at_ = window.offset() + static_cast<std::int64_t>(piece) +
                   static_cast<std::int64_t>(piece_size);
      return MappedEnd::kCopiesChosen;
    }
  }
  return MappedEnd::kDone;
}

bool TargetScan::copiesCostLess(const PageFaults& before) {
  // A mapping takes a minor fault for about each folio of the page cache it
  // touches, and each page of a folio costs it: the first piece takes one
  // or two from a file read from disk, held in large folios, which it reads
  // faster than copies of them; one each 64 KiB or less from a file just
  // written in small writes, which copies out faster than it maps (the
  // README has the figures). Where the page cache does not hold the file
  // yet, the kernel reads ahead of the mapping's major faults as fast as of
  // reads.
  const PageFaults now = pageFaultsSoFar();
  return now.major == before.major &&
         now.minor - before.minor > kFaultsPerPiece;
}

// The window is owned here, by the caller of the function that sets the
// fault return point.
bool TargetScan::patchThroughMapping(std::int64_t offset, std::int64_t end) {
  const MappedWindow window(
      target_.file(), offset,
      std::min(size_, end + static_cast<std::int64_t>(n_) - 1));
  if (!window.mapped()) {
    method_ = StoreMethod::kPositioned;
    resume_at_ = offset;
    return false;
  }
  return patchMapped(window, offset, false) == MappedEnd::kDone;
}

std::int64_t TargetScan::patchCopied(std::int64_t start, std::int64_t end) {
  char* const copy = copy_.bytes();
  // A window that could be mapped is read in short blocks, since the rest
  // of a block is read again after each line.
  const bool mapped_file = method_ == StoreMethod::kMapped;
  const std::size_t block_size =
      mapped_file ? options_.window_block_size : options_.block_size;
  for (std::int64_t at = start; at < end;) {
    stopIfRequested();
    const std::int64_t block_end =
        std::min(end, at + static_cast<std::int64_t>(block_size));
    const std::int64_t read_from = CopyBuffer::readFrom(at, block_size);
    const auto held = static_cast<std::size_t>(
        std::min(size_, block_end + static_cast<std::int64_t>(n_) - 1) -
        read_from);
    readExactlyAt(target_.file(), copy, held, read_from, IoOp::kTargetRead);
    for (std::size_t found = searcher_.find(
             copy, held, static_cast<std::size_t>(at - read_from));
         found != ByteSearcher::kNotFound;
         found = searcher_.find(copy, held, found + 1)) {
      const std::int64_t offset = read_from + static_cast<std::int64_t>(found);
      const bool dense = window_writes_ >= kWritesPerWindow;
      const std::int64_t mapped_end = dense ? end : offset + 1;
      if (method_ == StoreMethod::kMapped && (dense || spansPageEdge(offset)) &&
          mappable(offset,
                   std::min(size_,
                            mapped_end + static_cast<std::int64_t>(n_) - 1))) {
        // The rest of a window grown dense goes on through its mapping,
        // where its replacements are stores; one that spans a page edge is
        // always stored, since a kill can cut a positioned write between
        // its pages, through a mapping of those pages alone.
        if (!patchThroughMapping(offset, mapped_end)) return resume_at_;
        if (dense) return end;
      } else {
        if (!storePositioned(copy + found, offset)) continue;
        reporter_.writeLine(patchLine(offset));
      }
      if (!mapped_file) continue;
      // The run may have waited on its console for that line while another
      // process changed the file ahead of the scan: the rest of the block
      // is read again, so that the search sees the file as it is now.
      const std::int64_t again = CopyBuffer::readFrom(offset + 1, block_size);
      const auto skip = static_cast<std::size_t>(again - read_from);
      if (skip < held)
        readExactlyAt(target_.file(), copy + skip, held - skip, again,
                      IoOp::kTargetRead);
    }
    at = block_end;
  }
  return end;
}

template <typename Store>
void TargetScan::replaceMatches(char* bytes, std::size_t from, std::size_t held,
                                std::int64_t base, Store store) {
  for (std::size_t at = searcher_.find(bytes, held, from);
       at != ByteSearcher::kNotFound;
       at = searcher_.find(bytes, held, at + 1)) {
    const std::int64_t offset = base + static_cast<std::int64_t>(at);
    if (store(bytes + at, offset)) reporter_.writeLine(patchLine(offset));
    resume_at_ = offset + 1;
    faultFence();
  }
}

bool TargetScan::storeMapped(char* at, std::int64_t offset) {
  const std::size_t page = pageSize();
  const std::size_t in_first_page =
      std::min(n_, page - static_cast<std::size_t>(
                              reinterpret_cast<std::uintptr_t>(at) % page));
  // A store through a mapping dirties its whole folio, and a page cache of
  // large folios writes all of it back, which the flush before "Done!" then
  // waits for; a positioned write dirties only what it covers (the README
  // has the figures). So a window's first matches are written, and only one
  // dense with matches, whose pages are all dirtied anyway, takes the rest
  // as stores. One that spans a page edge is always stored: a kill can cut
  // a write between its two pages.
  if (window_writes_ < kWritesPerWindow && in_first_page == n_) {
    ++window_writes_;
    // Past a new end, a write would extend the file again.
    if (find_ends_in_nul_)
      target_.failIfCutBefore(offset + static_cast<std::int64_t>(n_));
    wrote_ = true;
    target_.writeReplacement(offset);
    return true;
  }
  if (!stored_through_mapping_) {
    // Stores do not move every file system's modification time: it is
    // moved now, in case the run does not get to its end, and at the end.
    markModified(target_.file(), IoOp::kTargetWrite);
    stored_through_mapping_ = true;
  }
  wrote_ = true;
  stored_ = 0;
  storing_at_ = offset;
  faultFence();
  // Stored page by page (n <= 255 spans at most two), so that after a fault
  // the bytes in place are known.
  if (in_first_page < n_) {
    // A store that takes its page's write fault half way through would
    // leave half a replacement to a kill at that fault.
    takeForWriting(at + n_ - 1);
    takeForWriting(at);
    faultFence();
  }
  std::memcpy(at, replace_.data(), in_first_page);
  faultFence();
  stored_ = in_first_page;
  faultFence();
  std::memcpy(at + in_first_page, replace_.data() + in_first_page,
              n_ - in_first_page);
  faultFence();
  if (find_ends_in_nul_) {
    const std::int64_t now = target_.sizeNow();
    if (now < offset + static_cast<std::int64_t>(n_)) {
      // A fault while undoing means a further cut: nothing of the store is
      // left past that.
      storing_at_ = -1;
      faultFence();
      undoStore(at, offset, n_, now);
      failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
    }
  }
  storing_at_ = -1;
  faultFence();
  return true;
}

void TargetScan::undoStore(char* at, std::int64_t offset, std::size_t landed,
                           std::int64_t now) const {
  const auto page = static_cast<std::int64_t>(pageSize());
  // Past the page that holds the end, the cut took the pages.
  const std::int64_t reachable = (now + page - 1) / page * page;
  for (std::size_t i = 0; i < landed; ++i) {
    const std::int64_t byte = offset + static_cast<std::int64_t>(i);
    if (byte >= reachable) break;
    at[i] = byte < now ? find_[i] : '\0';
  }
  faultFence();
}

bool TargetScan::storePositioned(char* in_copy, std::int64_t offset) {
  // The copy was read a while ago: another process may have changed the
  // match since, or cut the file short before it.
  if (!target_.readBack(offset, in_copy)) return false;
  ++window_writes_;
  wrote_ = true;
  target_.writeReplacement(offset);
  std::memcpy(in_copy, replace_.data(), n_);
  return true;
}

void TargetScan::undoStoreGuarded(const MappedWindow& window,
                                  std::int64_t offset, std::size_t landed,
                                  std::int64_t now) const {
  if (!armFaultGuard(window.bytes(), window.length())) return;
  if (MERVANE_SET_FAULT_RETURN_POINT() == 0)
    undoStore(window.bytes() + (offset - window.offset()), offset, landed, now);
  disarmFaultGuard();
}

std::int64_t TargetScan::recoverFromFault(const MappedWindow& window) {
  const std::int64_t storing = storing_at_;
  const std::size_t stored = stored_;
  const std::int64_t now = target_.sizeNow();
  if (now < size_) {
    if (storing >= 0) undoStoreGuarded(window, storing, stored, now);
    failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
  }
  // The page could not be had: a full disk under a hole, an I/O error. With
  // nothing of the replacement in place, the copies find it again.
  if (storing < 0) return resume_at_;
  if (stored == 0) return storing;
  // Its first page landed (a page cleaned for writing back between taking
  // it and the store): writing the rest tells why, or makes it whole.
  target_.writeReplacement(storing, stored);
  reporter_.writeLine(patchLine(storing));
  return storing + 1;
}

}  // namespace

void runPatchStage(const PatchJob& job, Reporter& reporter,
                   const ScanOptions& options) {
  FileHandle target = openFile(std::string(job.targetName.view()),
                               OpenMode::kReadWriteExisting, IoOp::kTargetOpen);
  lockExclusive(target, IoOp::kTargetLock);
  const std::int64_t size = fileSize(target, IoOp::kTargetSize);
  // "Done!" says the replacements are on the storage, not only in the
  // file as readers see it. A run that wrote nothing has none to flush,
  // and a flush of nothing still waits for the device.
  if (patchOpenTarget(target, size, job.findBytes.view(),
                      job.replaceBytes.view(), reporter, options))
    syncToStorage(target, IoOp::kTargetSync);
  target.close(IoOp::kTargetClose);
}

bool patchOpenTarget(const FileHandle& target, std::int64_t size,
                     std::string_view find, std::string_view replace,
                     Reporter& reporter, const ScanOptions& options) {
  assert(!find.empty() && find.size() == replace.size() &&
         find.size() <= BoundedString::kMaxLength);
  assert(options.block_size >= 1);
  assert(options.window_size >= pageSize() &&
         options.window_size % pageSize() == 0);
  assert(options.piece_size >= 1);
  assert(options.window_block_size >= 1);
  TargetScan scan(target, size, find, replace, reporter, options);
  scan.run();
  return scan.wrote();
}

}  // namespace mervane
