// The patch stage's scan. TargetScan walks the target one window at a time,
// searching each through a MappedWindow of it or through copies read in
// blocks, as ReadChoice (read_choice.h) says at each window, after its
// first piece and at each match found in copies. It holds the policy for
// storing a replacement: a positioned write (PositionedTarget), or a store
// through the mapping (MappedStore), which also makes good what a fault
// left of one.
#include "patch/patch_scan.h"

#include <algorithm>
#include <cassert>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

#include "patch/journal.h"
#include "patch/mapped_store.h"
#include "patch/mapped_window.h"
#include "patch/positioned_target.h"
#include "patch/read_choice.h"
#include "patch/replacement_walk.h"
#include "report/messages.h"
#include "system/fault_guard.h"
#include "system/mapping.h"
#include "system/run_end.h"

namespace mervane {

namespace {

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
  TargetScan(const FileHandle& target, std::int64_t size,
             const PatchStrings& strings, Reporter& reporter,
             const ScanOptions& options, const PatchRange& range,
             ProgressLine* progress)
      : target_(target, size, strings.find, strings.replace, strings.find_fixed,
                strings.replace_fixed),
        size_(size),
        first_(std::max<std::int64_t>(0, range.from)),
        bytes_end_(std::min(size, range.to)),
        max_(range.max),
        progress_(progress),
        n_(strings.find.size()),
        reporter_(reporter),
        options_(options),
        searcher_(strings.find, strings.find_fixed, options.kernel),
        reads_(target, size, strings.find.size(), options),
        store_(target_, size, strings.find, strings.replace,
               strings.replace_fixed),
        copy_(std::max(options.block_size, options.window_block_size)) {}

  void run();
  bool wrote() const { return wrote_; }
  std::int64_t replacements() const { return made_; }

 private:
  enum class MappedEnd {
    kDone,
    kFaulted,       // done before resume_at_; positioned writes from there
    kCopiesChosen,  // done before resume_at_; copies go on from there
  };
  // Patches the matches that start in `window` from `start` on, searching
  // it. With `choose`, stops after the first piece where ReadChoice says
  // copies of the rest.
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
  bool dense() const { return window_writes_ >= kWritesPerWindow; }
  // Counts a replacement at `offset` written in the current window: a
  // stretch of kWritesPerWindow of them that ReadChoice finds too long to
  // make the window dense is counted anew from the next.
  void countWrite(std::int64_t offset) {
    if (window_writes_ == 0) writes_from_ = offset;
    if (++window_writes_ == kWritesPerWindow &&
        !ReadChoice::denseWithin(
            kWritesPerWindow,
            offset + static_cast<std::int64_t>(n_) - writes_from_))
      window_writes_ = 0;
  }
  // Writes the patch line of `offset`, one more replacement made.
  void patched(std::int64_t offset) {
    reporter_.writePatchLine(offset);
    ++made_;
  }
  bool limitReached() const { return made_ >= max_; }
  void showProgress(std::int64_t at) {
    if (progress_ != nullptr) progress_->update(at, made_);
  }

  // Finds every match that starts in bytes [from, held - n], which hold the
  // file from offset `base`, replaces it in the file and in memory through
  // `store`, which says whether it did, and writes its line; up to max_
  // replacements in all.
  template <typename Store>
  void replaceMatches(char* bytes, std::size_t from, std::size_t held,
                      std::int64_t base, Store store) {
    // The loop is chosen once, so that a run with no limit checks none per
    // match.
    if (max_ == kNoLimit)
      replaceMatchesUpTo<false>(bytes, from, held, base, store);
    else
      replaceMatchesUpTo<true>(bytes, from, held, base, store);
  }
  template <bool kLimited, typename Store>
  void replaceMatchesUpTo(char* bytes, std::size_t from, std::size_t held,
                          std::int64_t base, Store store);
  // Replaces a match found in the window at `at`. Inlined into both loops
  // of replaceMatches: it is the dense run's inner step.
  [[gnu::always_inline]] inline bool storeMapped(char* at, std::int64_t offset);
  // Writes a replacement found in the copy at `in_copy`, if the file still
  // holds the find bytes there; the copy takes what the file holds.
  bool storePositioned(char* in_copy, std::int64_t offset);

  PositionedTarget target_;
  const std::int64_t size_;
  // Matches are patched where they lie wholly in [first_, bytes_end_), up
  // to the max_th.
  const std::int64_t first_;
  const std::int64_t bytes_end_;
  const std::int64_t max_;
  std::int64_t made_ = 0;
  ProgressLine* const progress_;
  const std::size_t n_;
  Reporter& reporter_;
  const ScanOptions options_;
  ByteSearcher searcher_;
  ReadChoice reads_;
  MappedStore store_;
  bool stored_through_mapping_ = false;
  bool wrote_ = false;  // to the file, by either path
  // Replacements in the current window written with positioned writes, of
  // at most kWritesPerWindow, from the one at writes_from_ on.
  static constexpr int kWritesPerWindow = 256;
  int window_writes_ = 0;
  std::int64_t writes_from_ = 0;
  CopyBuffer copy_;
  // The next offset to test, which a fault in the window must find as it
  // was.
  volatile std::int64_t resume_at_ = 0;
};

void TargetScan::run() {
  const auto n = static_cast<std::int64_t>(n_);
  const auto window_size = static_cast<std::int64_t>(options_.window_size);
  const std::int64_t last = bytes_end_ - n;
  for (std::int64_t start = first_; start <= last && !limitReached();) {
    stopIfRequested();
    showProgress(start);
    const std::int64_t end =
        std::min(last + 1, start - start % window_size + window_size);
    // What the matches that start in [start, end) span.
    const std::int64_t bytes_end = std::min(bytes_end_, end + n - 1);
    window_writes_ = 0;
    // The mapping, copies, or back to the mapping: read_choice.h says which
    // and why, here and in patchMapped and patchCopied.
    if (reads_.mapWindow(start, bytes_end)) {
      const MappedWindow window(target_.file(), start, bytes_end);
      if (!window.mapped()) {
        // Refused: copies and positioned writes from here on.
        reads_.stopMapping();
      } else {
        const MappedEnd how =
            patchMapped(window, start, reads_.weighsFirstPiece());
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

// The fault return point is set here, so from it on this frame, and every
// one it calls that touches the window (MappedStore::store among them),
// holds no object with a non-trivial destructor (system/fault_guard.h); the
// window is owned by the caller.
TargetScan::MappedEnd TargetScan::patchMapped(const MappedWindow& window,
                                              std::int64_t start, bool choose) {
  resume_at_ = start;
  const PageFaults before = choose ? pageFaultsSoFar() : PageFaults{};
  faultFence();
  if (MERVANE_SET_FAULT_RETURN_POINT() != 0) {
    reads_.stopMapping();
    const MappedStore::Recovery after = store_.recover(window, resume_at_);
    if (after.made_whole >= 0) patched(after.made_whole);
    resume_at_ = after.resume_at;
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
    showProgress(window.offset() + static_cast<std::int64_t>(piece));
    if (searcher_.linear()) readIntoCache(bytes + piece, held - piece);
    replaceMatches(bytes, piece, held, window.offset(),
                   [this](char* at, std::int64_t offset) {
                     return storeMapped(at, offset);
                   });
    if (limitReached()) return MappedEnd::kDone;
    if (choose && piece == first &&
        ReadChoice::copiesForTheRest(before, dense())) {
      resume_at_ = window.offset() + static_cast<std::int64_t>(piece) +
                   static_cast<std::int64_t>(piece_size);
      return MappedEnd::kCopiesChosen;
    }
  }
  return MappedEnd::kDone;
}

// The window is owned here, by the caller of the function that sets the
// fault return point.
bool TargetScan::patchThroughMapping(std::int64_t offset, std::int64_t end) {
  const MappedWindow window(
      target_.file(), offset,
      std::min(size_, end + static_cast<std::int64_t>(n_) - 1));
  if (!window.mapped()) {
    reads_.stopMapping();
    resume_at_ = offset;
    return false;
  }
  return patchMapped(window, offset, false) == MappedEnd::kDone;
}

std::int64_t TargetScan::patchCopied(std::int64_t start, std::int64_t end) {
  char* const copy = copy_.bytes();
  // A window of a file that could be mapped is read in short blocks, since
  // the rest of a block is read again after each line, where another
  // program may write the file meanwhile.
  const bool read_again = reads_.fileMappable() && othersCanWriteAnOpenFile();
  const std::size_t block_size =
      read_again ? options_.window_block_size : options_.block_size;
  for (std::int64_t at = start; at < end;) {
    stopIfRequested();
    showProgress(at);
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
      const bool window_dense = dense();
      const std::int64_t mapped_end = window_dense ? end : offset + 1;
      if (reads_.mapFromMatch(offset, window_dense, mapped_end)) {
        if (!patchThroughMapping(offset, mapped_end)) return resume_at_;
        if (window_dense || limitReached()) return end;
      } else {
        if (!storePositioned(copy + found, offset)) continue;
        patched(offset);
        if (limitReached()) return end;
      }
      if (!read_again) continue;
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

template <bool kLimited, typename Store>
void TargetScan::replaceMatchesUpTo(char* bytes, std::size_t from,
                                    std::size_t held, std::int64_t base,
                                    Store store) {
  for (std::size_t at = searcher_.find(bytes, held, from);
       at != ByteSearcher::kNotFound;
       at = searcher_.find(bytes, held, at + 1)) {
    const std::int64_t offset = base + static_cast<std::int64_t>(at);
    if (store(bytes + at, offset)) patched(offset);
    resume_at_ = offset + 1;
    faultFence();
    if (kLimited && limitReached()) return;
  }
}

bool TargetScan::storeMapped(char* at, std::int64_t offset) {
  // A store through a mapping dirties its whole folio, and a page cache of
  // large folios writes all of it back, which the flush before "Done!" then
  // waits for; a positioned write dirties only what it covers (the README
  // has the figures). So a window's first matches are written, and only one
  // dense with matches, whose pages are all dirtied anyway, takes the rest
  // as stores. One that spans a page edge is always stored: a kill can cut
  // a write between its two pages.
  if (target_.wildcards()) target_.holdMatch(at);
  if (!dense() && !spansPageEdge(offset, n_)) {
    countWrite(offset);
    // Past a new end, a write would extend the file again.
    if (store_.findEndsInNul())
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
  store_.store(at, offset);
  return true;
}

bool TargetScan::storePositioned(char* in_copy, std::int64_t offset) {
  // The copy was read a while ago: another process may have changed the
  // match since, or cut the file short before it.
  if (!target_.readBack(offset, in_copy)) return false;
  countWrite(offset);
  wrote_ = true;
  target_.writeReplacement(offset);
  std::memcpy(in_copy, target_.replacement(), n_);
  return true;
}

}  // namespace

namespace {

PatchStrings stringsOf(const PatchJob& job) {
  return {job.find_bytes.view(), job.replace_bytes.view(),
          job.find_fixed.view(), job.replace_fixed.view()};
}

// Counts the replacements a run would make in `range`, with a line for each
// where `lines` asks.
std::int64_t countReplacements(const FileHandle& target, std::int64_t size,
                               const PatchJob& job, const PatchRange& range,
                               ProgressLine& progress, Reporter* lines) {
  progress.nextPass();
  ReplacementWalk walk(target, size, stringsOf(job), range, {}, &progress);
  while (walk.next())
    if (lines != nullptr) lines->writeDryRunLine(walk.offset());
  return walk.count();
}

// Ends the run where `found` replacements are not what `settings` asked.
void checkCount(const PatchSettings& settings, std::int64_t found,
                Reporter& reporter) {
  if (settings.expect && found != *settings.expect)
    reporter.finish(expectedLine(*settings.expect, found), kExitUnexpected);
  if (settings.must_match && found == 0)
    reporter.finish(kNothingToPatch, kExitUnexpected);
}

}  // namespace

void runPatchStage(const PatchJob& job, Reporter& reporter,
                   const PatchSettings& settings, const ScanOptions& options) {
  const std::string name(job.target_name.view());
  if (settings.dry_run) {
    // Read alone, shared with other readers.
    FileHandle target =
        openFile(name, OpenMode::kReadExisting, IoOp::kTargetOpen);
    const std::int64_t size = fileSize(target, IoOp::kTargetSize);
    ProgressLine progress(settings.progress, size, 1);
    reporter.showProgress(&progress);
    checkCount(settings,
               countReplacements(target, size, job, settings.range, progress,
                                 &reporter),
               reporter);
    progress.erase();
    reporter.showProgress(nullptr);
    target.close(IoOp::kTargetClose);
    return;
  }
  FileHandle target =
      openFile(name, OpenMode::kReadWriteExisting, IoOp::kTargetOpen);
  lockExclusive(target, IoOp::kTargetLock);
  const std::int64_t size = fileSize(target, IoOp::kTargetSize);
  ProgressLine progress(
      settings.progress, size,
      1 + (settings.expect ? 1 : 0) + (settings.journal.empty() ? 0 : 1));
  reporter.showProgress(&progress);
  PatchRange range = settings.range;
  if (settings.expect) {
    const std::int64_t found =
        countReplacements(target, size, job, range, progress, nullptr);
    checkCount(settings, found, reporter);
    // The run makes no more than it counted, whatever changed since.
    range.max = found;
  }
  if (!settings.journal.empty()) {
    progress.nextPass();
    range.max = writeJournal(settings.journal, job, target, size, range,
                             reporter, &progress);
  }
  progress.nextPass();
  const ScanResult result = patchOpenTarget(
      target, size, stringsOf(job), reporter, options, range, &progress);
  progress.erase();
  reporter.showProgress(nullptr);
  // "Done!" says the replacements are on the storage, not only in the
  // file as readers see it. A run that wrote nothing has none to flush,
  // and a flush of nothing still waits for the device.
  if (result.wrote) syncToStorage(target, IoOp::kTargetSync);
  if (settings.must_match && result.replacements == 0)
    reporter.finish(kNothingToPatch, kExitUnexpected);
  target.close(IoOp::kTargetClose);
}

ScanResult patchOpenTarget(const FileHandle& target, std::int64_t size,
                           const PatchStrings& strings, Reporter& reporter,
                           const ScanOptions& options, const PatchRange& range,
                           ProgressLine* progress) {
  assert(!strings.find.empty() &&
         strings.find.size() == strings.replace.size() &&
         strings.find.size() <= BoundedString::kMaxLength);
  assert(strings.find_fixed.empty() ||
         strings.find_fixed.size() == strings.find.size());
  assert(strings.replace_fixed.empty() ||
         strings.replace_fixed.size() == strings.replace.size());
  assert(options.block_size >= 1);
  assert(options.window_size >= pageSize() &&
         options.window_size % pageSize() == 0);
  assert(options.piece_size >= 1);
  assert(options.window_block_size >= 1);
  TargetScan scan(target, size, strings, reporter, options, range, progress);
  scan.run();
  return {scan.wrote(), scan.replacements()};
}

}  // namespace mervane
