#include "patch/patch_scan.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

#include "common/fault_guard.h"
#include "common/run_end.h"
#include "report/messages.h"

namespace mervane {

namespace {

// Keeps the compiler from moving memory accesses across this point, so that
// the state a fault handler's jump finds is the state at the faulting access.
void faultFence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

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
        searcher_(find, options.kernel),
        // Past the end of a file that shrank, the rest of its last page
        // reads as zeros without a fault: only such a string can match there.
        find_ends_in_nul_(find.back() == '\0'),
        method_(options.store) {}

  void run();

 private:
  // Finds every match in `held` bytes that hold the file from offset `base`,
  // replaces it in the file and in memory through `store`, which says
  // whether it did, and writes its line.
  template <typename Store>
  void replaceMatches(char* bytes, std::size_t held, std::int64_t base,
                      Store store);

  // Patches the matches of one block. False when a fault in its mapping cut
  // it short: the scan then goes on from resume_at_ with positioned writes.
  bool patchBlock(char* bytes, std::size_t held, std::int64_t base);
  // Stores a replacement through the block's mapping, mapping it first;
  // false when the file no longer holds the find bytes there.
  bool storeMapped(char* in_block, std::int64_t offset);
  bool storePositioned(char* in_block, std::int64_t offset);
  // Maps the part of the file that the current block holds; false where
  // that is refused.
  bool mapBlock();
  void unmapBlock();
  // After a fault in the mapping: ends the run when it must, else returns
  // the offset from which positioned writes go on.
  std::int64_t recoverFromFault();

  // Puts the find bytes back over the first `landed` bytes of a replacement
  // at `offset`, so that a failing one leaves no half behind. Those bytes
  // are in place already, so this needs no new room on the disk.
  void rollBack(std::int64_t offset, std::size_t landed);
  // Ends the run when the file has become shorter than it was.
  void failIfShrunk();

  const FileHandle& target_;
  const std::int64_t size_;
  const std::string_view find_;
  const std::string_view replace_;
  const std::size_t n_;
  Reporter& reporter_;
  const std::size_t block_size_;
  ByteSearcher searcher_;
  const bool find_ends_in_nul_;
  StoreMethod method_;  // kPositioned from the first refusal or fault on
  bool stored_through_mapping_ = false;

  // The current block, and its mapping once it has one.
  std::int64_t block_base_ = 0;
  std::size_t block_held_ = 0;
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
  // Each block is read to a page-aligned address: the kernel copies into an
  // unaligned one several times slower. The bytes carried over from the
  // previous block sit just in front of it, in the lead room.
  constexpr std::size_t kAlign = 4096;
  constexpr std::size_t kLeadRoom = kAlign;
  static_assert(kLeadRoom >= BoundedString::kMaxLength);
  const auto storage =
      std::make_unique_for_overwrite<char[]>(kAlign + kLeadRoom + block_size_);
  const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
  char* const block =
      storage.get() + (kAlign - address % kAlign) % kAlign + kLeadRoom;

  std::size_t carried = 0;  // bytes in front of `block`
  for (std::int64_t next = 0; next < size_;) {
    stopIfRequested();
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(block_size_), size_ - next));
    readExactlyAt(target_, block, chunk, next, IoOp::kTargetRead);
    char* const window = block - carried;
    const std::size_t held = carried + chunk;
    if (!patchBlock(window, held, next - static_cast<std::int64_t>(carried))) {
      // Every offset before resume_at_ is done: read on from there.
      next = resume_at_;
      carried = 0;
      continue;
    }
    // Windows that start in the last n - 1 bytes end in the next block.
    carried = std::min(held, n_ - 1);
    std::memmove(block - carried, window + held - carried, carried);
    next += static_cast<std::int64_t>(chunk);
  }
  failIfShrunk();
  // Stores through a mapping do not move every file system's modification
  // time (tmpfs keeps it); a patched file's must move, as after a write.
  if (stored_through_mapping_) markModified(target_, IoOp::kTargetWrite);
}

template <typename Store>
void TargetScan::replaceMatches(char* bytes, std::size_t held,
                                std::int64_t base, Store store) {
  for (std::size_t at = searcher_.find(bytes, held, 0);
       at != ByteSearcher::kNotFound;
       at = searcher_.find(bytes, held, at + 1)) {
    const std::int64_t offset = base + static_cast<std::int64_t>(at);
    if (store(bytes + at, offset)) reporter_.writeLine(patchLine(offset));
    resume_at_ = offset + 1;
    faultFence();
  }
}

bool TargetScan::patchBlock(char* bytes, std::size_t held, std::int64_t base) {
  resume_at_ = base;
  storing_at_ = -1;
  if (method_ == StoreMethod::kPositioned) {
    replaceMatches(bytes, held, base, [this](char* at, std::int64_t offset) {
      return storePositioned(at, offset);
    });
    return true;
  }
  block_base_ = base;
  block_held_ = held;
  faultFence();
  if (sigsetjmp(faultReturnPoint(), 0) != 0) {
    const std::int64_t resume = recoverFromFault();
    unmapBlock();
    method_ = StoreMethod::kPositioned;
    resume_at_ = resume;
    return false;
  }
  replaceMatches(bytes, held, base, [this](char* at, std::int64_t offset) {
    return storeMapped(at, offset);
  });
  unmapBlock();
  return true;
}

bool TargetScan::mapBlock() {
  const auto page = static_cast<std::int64_t>(pageSize());
  mapping_start_ = block_base_ - block_base_ % page;
  mapping_length_ = static_cast<std::size_t>(
      block_base_ + static_cast<std::int64_t>(block_held_) - mapping_start_);
  char* const mapping = mapShared(target_, mapping_start_, mapping_length_);
  if (mapping == nullptr) return false;
  if (!armFaultGuard(mapping, mapping_length_)) {
    unmap(mapping, mapping_length_, IoOp::kTargetUnmap);
    return false;
  }
  mapping_ = mapping;
  faultFence();
  if (!stored_through_mapping_) {
    // Moved now as well as at the end, in case the run does not get there.
    markModified(target_, IoOp::kTargetWrite);
  }
  return true;
}

void TargetScan::unmapBlock() {
  char* const mapping = mapping_;
  if (mapping == nullptr) return;
  disarmFaultGuard();
  mapping_ = nullptr;
  unmap(mapping, mapping_length_, IoOp::kTargetUnmap);
}

bool TargetScan::storeMapped(char* in_block, std::int64_t offset) {
  if (method_ == StoreMethod::kMapped && mapping_ == nullptr && !mapBlock())
    method_ = StoreMethod::kPositioned;  // refused: write from here on
  if (method_ == StoreMethod::kPositioned)
    return storePositioned(in_block, offset);

  char* const at = mapping_ + (offset - mapping_start_);
  stored_ = 0;
  storing_at_ = offset;
  faultFence();
  // The block was read a while ago; the mapping shows the file as it is
  // now, and reading it faults where the file has been cut short.
  if (std::memcmp(at, find_.data(), n_) != 0) {
    faultFence();
    storing_at_ = -1;
    failIfShrunk();
    // Changed by someone else since the read: not a match any more.
    std::memcpy(in_block, at, n_);
    return false;
  }
  // Stored page by page (n <= 255 spans at most two), so that after a fault
  // the bytes in place are known.
  const std::size_t page = pageSize();
  const std::size_t in_first_page =
      std::min(n_, page - static_cast<std::size_t>(
                              reinterpret_cast<std::uintptr_t>(at) % page));
  std::memcpy(at, replace_.data(), in_first_page);
  faultFence();
  stored_ = in_first_page;
  faultFence();
  std::memcpy(at + in_first_page, replace_.data() + in_first_page,
              n_ - in_first_page);
  faultFence();
  stored_through_mapping_ = true;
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
  std::memcpy(in_block, replace_.data(), n_);
  return true;
}

bool TargetScan::storePositioned(char* in_block, std::int64_t offset) {
  std::memcpy(in_block, replace_.data(), n_);
  // A positioned write past the end would extend a file that shrank since
  // the block was read.
  failIfShrunk();
  const Transferred moved =
      transferAll(target_, Transfer::kWrite, const_cast<char*>(replace_.data()),
                  n_, offset);
  if (moved.error) {
    rollBack(offset, moved.bytes);
    failIo(IoOp::kTargetWrite, moved.error);
  }
  return true;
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
  if (storing < 0) return resume_at_;
  // The page could not be had: a full disk under a hole, an I/O error.
  // Writing the rest tells why, or makes the replacement whole after all.
  const Transferred moved = transferAll(
      target_, Transfer::kWrite, const_cast<char*>(replace_.data() + stored),
      n_ - stored, storing + static_cast<std::int64_t>(stored));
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
  transferAll(target_, Transfer::kWrite, const_cast<char*>(find_.data()),
              landed, offset);
}

void TargetScan::failIfShrunk() {
  if (fileSize(target_, IoOp::kTargetSize) < size_)
    failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
}

}  // namespace

void runPatchStage(const PatchJob& job, Reporter& reporter,
                   const ScanOptions& options) {
  FileHandle target = openFile(std::string(job.targetName.view()),
                               OpenMode::kReadWriteExisting, IoOp::kTargetOpen);
  lockExclusive(target, IoOp::kTargetLock);
  const std::int64_t size = fileSize(target, IoOp::kTargetSize);
  patchOpenTarget(target, size, job.findBytes.view(), job.replaceBytes.view(),
                  reporter, options);
  // "Done!" says the replacements are on the storage, not only in the
  // file as readers see it.
  syncToStorage(target, IoOp::kTargetSync);
  target.close(IoOp::kTargetClose);
}

void patchOpenTarget(const FileHandle& target, std::int64_t size,
                     std::string_view find, std::string_view replace,
                     Reporter& reporter, const ScanOptions& options) {
  assert(!find.empty() && find.size() == replace.size() &&
         find.size() <= BoundedString::kMaxLength);
  assert(options.block_size >= 1);
  TargetScan(target, size, find, replace, reporter, options).run();
}

}  // namespace mervane
