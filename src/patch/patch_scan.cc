#include "patch/patch_scan.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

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

class TargetScan {
 public:
  TargetScan(const FileHandle& target, std::int64_t size, std::string_view find,
             std::string_view replace, Reporter& reporter,
             const ScanOptions& options)
      : target_(target),
        size_(size),
        find_(find),
        replace_(replace),
        n_(find.size()),
        reporter_(reporter),
        block_size_(options.block_size),
        window_size_(static_cast<std::int64_t>(options.window_size)),
        searcher_(find, options.kernel),
        // Past the end of a file that shrank, the rest of its last page
        // reads as zeros without a fault: only such a string can match there.
        find_ends_in_nul_(find.back() == '\0'),
        method_(options.store) {}

  void run();
  bool wrote() const { return wrote_; }

 private:
  // Finds every match that starts in bytes [from, held - n], which hold the
  // file from offset `base`, replaces it in the file and in memory through
  // `store`, which says whether it did, and writes its line.
  template <typename Store>
  void replaceMatches(char* bytes, std::size_t from, std::size_t held,
                      std::int64_t base, Store store);

  // Patches the matches that start in [start, end), searching a mapping of
  // the file. False when a fault in it cut the window short: the scan then
  // goes on from resume_at_ with copies.
  bool patchMappedWindow(std::int64_t start, std::int64_t end);
  // The same, searching copies read in blocks.
  void patchCopiedWindow(std::int64_t start, std::int64_t end);
  // Whether [start, end) can be searched through a mapping without giving
  // storage to holes in it.
  bool mappable(std::int64_t start, std::int64_t end);
  void unmapWindow();

  bool storeMapped(char* at, std::int64_t offset);
  // Writes a replacement found in the copy at `in_copy`, if the file still
  // holds the find bytes there; the copy takes what the file holds.
  bool storePositioned(char* in_copy, std::int64_t offset);
  // One positioned write of the replacement; a failing one is undone.
  void writeReplacement(std::int64_t offset);
  // After a fault in the mapping: ends the run when it must, else returns
  // the offset from which copies go on.
  std::int64_t recoverFromFault();

  // Puts the find bytes back over the first `landed` bytes of a replacement
  // at `offset`, so that a failing one leaves no half behind. Those bytes
  // are in place already, so this needs no new room on the disk.
  void rollBack(std::int64_t offset, std::size_t landed);
  // Ends the run when the file has become shorter than it was, or than
  // `end`.
  void failIfShrunk();
  void failIfCutBefore(std::int64_t end);

  const FileHandle& target_;
  const std::int64_t size_;
  const std::string_view find_;
  const std::string_view replace_;
  const std::size_t n_;
  Reporter& reporter_;
  const std::size_t block_size_;
  const std::int64_t window_size_;
  ByteSearcher searcher_;
  const bool find_ends_in_nul_;
  StoreMethod method_;  // kPositioned from the first refusal or fault on
  bool stored_through_mapping_ = false;
  bool wrote_ = false;  // to the file, by either path
  // Replacements in the current window written with positioned writes, of
  // at most kWritesPerWindow.
  static constexpr int kWritesPerWindow = 256;
  int window_writes_ = 0;
  // Unknown (-1) until the first window is mapped.
  int holes_fill_when_mapped_ = -1;

  // Where copies are read, once the scan needs them.
  std::unique_ptr<char[]> copy_storage_;
  char* copy_ = nullptr;

  // The current window's mapping.
  char* volatile mapping_ = nullptr;
  std::int64_t mapping_start_ = 0;
  std::size_t mapping_length_ = 0;

  // What a fault in the mapping must find as it was: the next offset to
  // test, and the replacement under way (-1 for none) with how many of its
  // bytes are surely in place.
  volatile std::int64_t resume_at_ = 0;
  volatile std::int64_t storing_at_ = -1;
  volatile std::size_t stored_ = 0;
};

void TargetScan::run() {
  const std::int64_t last = size_ - static_cast<std::int64_t>(n_);
  for (std::int64_t start = 0; start <= last;) {
    stopIfRequested();
    const std::int64_t end =
        std::min(last + 1, start - start % window_size_ + window_size_);
    if (method_ == StoreMethod::kMapped && mappable(start, end)) {
      if (!patchMappedWindow(start, end)) {
        // Every offset before resume_at_ is done.
        start = resume_at_;
        continue;
      }
    } else {
      patchCopiedWindow(start, end);
    }
    start = end;
  }
  failIfShrunk();
  // Stores through a mapping do not move every file system's modification
  // time (tmpfs keeps it); a patched file's must move, as after a write.
  if (stored_through_mapping_) markModified(target_, IoOp::kTargetWrite);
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

bool TargetScan::mappable(std::int64_t start, std::int64_t end) {
  if (holes_fill_when_mapped_ < 0)
    holes_fill_when_mapped_ = mappedReadsFillHoles(target_, IoOp::kTargetHoles);
  if (holes_fill_when_mapped_ == 0) return true;
  const std::int64_t bytes_end =
      std::min(size_, end + static_cast<std::int64_t>(n_) - 1);
  return nextHole(target_, start, IoOp::kTargetHoles) >= bytes_end;
}

bool TargetScan::patchMappedWindow(std::int64_t start, std::int64_t end) {
  const auto page = static_cast<std::int64_t>(pageSize());
  mapping_start_ = start - start % page;
  mapping_length_ = static_cast<std::size_t>(
      std::min(size_, end + static_cast<std::int64_t>(n_) - 1) -
      mapping_start_);
  char* const mapping = mapShared(target_, mapping_start_, mapping_length_);
  if (mapping == nullptr || !armFaultGuard(mapping, mapping_length_)) {
    if (mapping != nullptr) unmap(mapping, mapping_length_, IoOp::kTargetUnmap);
    // Refused: copies and positioned writes from here on.
    method_ = StoreMethod::kPositioned;
    patchCopiedWindow(start, end);
    return true;
  }
  mapping_ = mapping;
  window_writes_ = 0;
  resume_at_ = start;
  storing_at_ = -1;
  faultFence();
  if (MERVANE_SET_FAULT_RETURN_POINT() != 0) {
    const std::int64_t resume = recoverFromFault();
    unmapWindow();
    method_ = StoreMethod::kPositioned;
    resume_at_ = resume;
    return false;
  }
  // Searched a piece at a time: a linear search, once the prefilter has
  // given way, skips through the bytes in a pattern the hardware does not
  // read ahead for, and over a mapping it took four times the user time it
  // takes on a copy (64 MiB of the prefilter's worst case: 12 ms against
  // 3). Reading each piece into the cache first gives that back.
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  for (auto piece = static_cast<std::size_t>(start - mapping_start_);
       piece + n_ <= mapping_length_; piece += kPiece) {
    const std::size_t held = std::min(mapping_length_, piece + kPiece + n_ - 1);
    const ByteSearcher::Kernel kernel = searcher_.kernel();
    if (kernel == ByteSearcher::Kernel::kMemmem ||
        kernel == ByteSearcher::Kernel::kTwoWay)
      readIntoCache(mapping + piece, held - piece);
    replaceMatches(mapping, piece, held, mapping_start_,
                   [this](char* at, std::int64_t offset) {
                     return storeMapped(at, offset);
                   });
  }
  unmapWindow();
  return true;
}

void TargetScan::unmapWindow() {
  char* const mapping = mapping_;
  if (mapping == nullptr) return;
  disarmFaultGuard();
  mapping_ = nullptr;
  unmap(mapping, mapping_length_, IoOp::kTargetUnmap);
}

void TargetScan::patchCopiedWindow(std::int64_t start, std::int64_t end) {
  // Blocks are read to a page-aligned address from a page edge of the file:
  // the kernel copies between differently aligned addresses several times
  // slower. Tiny test blocks skip the lead.
  constexpr std::int64_t kAlign = 4096;
  const std::int64_t lead_room = block_size_ >= kAlign ? kAlign : 0;
  if (copy_ == nullptr) {
    copy_storage_ = std::make_unique_for_overwrite<char[]>(
        kAlign + lead_room + block_size_ + BoundedString::kMaxLength);
    const auto address = reinterpret_cast<std::uintptr_t>(copy_storage_.get());
    copy_ = copy_storage_.get() + (kAlign - address % kAlign) % kAlign;
  }
  for (std::int64_t at = start; at < end;) {
    stopIfRequested();
    const std::int64_t block_end =
        std::min(end, at + static_cast<std::int64_t>(block_size_));
    const std::int64_t read_from = at - at % (lead_room > 0 ? kAlign : 1);
    const auto held = static_cast<std::size_t>(
        std::min(size_, block_end + static_cast<std::int64_t>(n_) - 1) -
        read_from);
    readExactlyAt(target_, copy_, held, read_from, IoOp::kTargetRead);
    replaceMatches(copy_, static_cast<std::size_t>(at - read_from), held,
                   read_from, [this](char* in_copy, std::int64_t offset) {
                     return storePositioned(in_copy, offset);
                   });
    at = block_end;
  }
}

bool TargetScan::storeMapped(char* at, std::int64_t offset) {
  const std::size_t page = pageSize();
  const std::size_t in_first_page =
      std::min(n_, page - static_cast<std::size_t>(
                              reinterpret_cast<std::uintptr_t>(at) % page));
  // A store through a mapping dirties its whole folio, and a page cache of
  // large folios writes all of it back: 434 replacements in 512 MiB of
  // libraries wrote 150 MiB, and the flush before "Done!" waited for it. A
  // positioned write dirties only its blocks (1 MiB in all there), so a
  // window's first matches are written, and only one dense with matches,
  // whose pages are all dirtied anyway, takes the rest as stores. One that
  // spans a page edge is always stored: a kill can cut a write between
  // its two pages.
  if (window_writes_ < kWritesPerWindow && in_first_page == n_) {
    ++window_writes_;
    // Past a new end, a write would extend the file again.
    if (find_ends_in_nul_)
      failIfCutBefore(offset + static_cast<std::int64_t>(n_));
    writeReplacement(offset);
    return true;
  }
  if (!stored_through_mapping_) {
    // Stores do not move every file system's modification time: it is
    // moved now, in case the run does not get to its end, and at the end.
    markModified(target_, IoOp::kTargetWrite);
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
    const std::int64_t now = fileSize(target_, IoOp::kTargetSize);
    if (now < offset + static_cast<std::int64_t>(n_)) {
      rollBack(offset, static_cast<std::size_t>(
                           std::max<std::int64_t>(0, now - offset)));
      failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
    }
  }
  storing_at_ = -1;
  faultFence();
  return true;
}

bool TargetScan::storePositioned(char* in_copy, std::int64_t offset) {
  // The copy was read a while ago: another process may have changed the
  // window since, or cut the file short before it.
  char now[BoundedString::kMaxLength];
  const Transferred read = transferRead(target_, now, n_, offset);
  if (read.error) failIo(IoOp::kTargetRead, read.error);
  if (std::memcmp(now, find_.data(), n_) != 0) {
    std::memcpy(in_copy, now, n_);
    return false;
  }
  writeReplacement(offset);
  std::memcpy(in_copy, replace_.data(), n_);
  return true;
}

void TargetScan::writeReplacement(std::int64_t offset) {
  wrote_ = true;
  const Transferred moved = transferWrite(target_, replace_.data(), n_, offset);
  if (moved.error) {
    rollBack(offset, moved.bytes);
    failIo(IoOp::kTargetWrite, moved.error);
  }
}

void TargetScan::failIfCutBefore(std::int64_t end) {
  if (fileSize(target_, IoOp::kTargetSize) < end)
    failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
}

std::int64_t TargetScan::recoverFromFault() {
  const std::int64_t storing = storing_at_;
  const std::size_t stored = stored_;
  const std::int64_t now = fileSize(target_, IoOp::kTargetSize);
  if (now < size_) {
    if (storing >= 0)
      rollBack(storing,
               static_cast<std::size_t>(std::clamp<std::int64_t>(
                   now - storing, 0, static_cast<std::int64_t>(stored))));
    failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
  }
  // The page could not be had: a full disk under a hole, an I/O error. With
  // nothing of the replacement in place, the copies find it again.
  if (storing < 0) return resume_at_;
  if (stored == 0) return storing;
  // Its first page landed (a page cleaned for writing back between taking
  // it and the store): writing the rest tells why, or makes it whole.
  const Transferred moved =
      transferWrite(target_, replace_.data() + stored, n_ - stored,
                    storing + static_cast<std::int64_t>(stored));
  if (moved.error) {
    rollBack(storing, stored + moved.bytes);
    failIo(IoOp::kTargetWrite, moved.error);
  }
  reporter_.writeLine(patchLine(storing));
  return storing + 1;
}

void TargetScan::rollBack(std::int64_t offset, std::size_t landed) {
  if (landed == 0) return;
  // Best effort on the way to a failure report.
  transferWrite(target_, find_.data(), landed, offset);
}

void TargetScan::failIfShrunk() { failIfCutBefore(size_); }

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
  TargetScan scan(target, size, find, replace, reporter, options);
  scan.run();
  return scan.wrote();
}

}  // namespace mervane
