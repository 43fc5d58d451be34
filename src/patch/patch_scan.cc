#include "patch/patch_scan.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

#include "common/fault_guard.h"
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
        options_(options),
        searcher_(find, options.kernel),
        // Past the end of a file that shrank, the rest of its last page
        // reads as zeros without a fault: only such a string can match there.
        find_ends_in_nul_(find.back() == '\0') {}

  void run();

 private:
  // Finds every match in `held` bytes that hold the file from offset `base`,
  // puts the replacement in memory and in the file through `store`, and
  // writes its line.
  template <typename Store>
  void replaceMatches(char* bytes, std::size_t held, std::int64_t base,
                      Store store);

  // Scans the windows from `start` on; returns where block reads must take
  // over, or size_ when all is done.
  std::int64_t scanMapped(std::int64_t start);
  // Scans one window; false when block reads must take over at
  // resume_at_.
  bool scanWindow(std::int64_t start, std::size_t length);
  void storeMapped(char* at, std::int64_t offset);
  // After a fault in a window: ends the run when it must, else returns the
  // offset from which block reads go on.
  std::int64_t recoverFromFault(std::int64_t window_start, const char* window);

  void scanBlocks(std::int64_t start);

  // Puts the find bytes back over the first `landed` bytes of a replacement
  // at `offset`, so that a failing one leaves no half behind. Those bytes
  // are in place already, so this does not need new room on the disk.
  void rollBack(std::int64_t offset, std::size_t landed);
  // Ends the run when the file has become shorter than it was.
  void failIfShrunk();

  const FileHandle& target_;
  const std::int64_t size_;
  const std::string_view find_;
  const std::string_view replace_;
  const std::size_t n_;
  Reporter& reporter_;
  const ScanOptions options_;
  ByteSearcher searcher_;
  const bool find_ends_in_nul_;
  bool stored_through_mapping_ = false;

  // What a fault in a window must find as it was: the next offset to test,
  // and the replacement being stored (-1 for none) with how many of its
  // bytes are surely in place.
  volatile std::int64_t resume_at_ = 0;
  volatile std::int64_t storing_at_ = -1;
  volatile std::size_t stored_ = 0;
};

void TargetScan::run() {
  std::int64_t blocks_from = 0;
  if (options_.access == TargetAccess::kMapped) blocks_from = scanMapped(0);
  if (blocks_from < size_) scanBlocks(blocks_from);
  failIfShrunk();
  if (stored_through_mapping_) markModified(target_, IoOp::kTargetWrite);
}

template <typename Store>
void TargetScan::replaceMatches(char* bytes, std::size_t held,
                                std::int64_t base, Store store) {
  for (std::size_t at = searcher_.find(bytes, held, 0);
       at != ByteSearcher::kNotFound;
       at = searcher_.find(bytes, held, at + 1)) {
    const std::int64_t offset = base + static_cast<std::int64_t>(at);
    // In memory too: the windows after this one must see the new bytes.
    store(bytes + at, offset);
    reporter_.writeLine(patchLine(offset));
    resume_at_ = offset + 1;
    faultFence();
  }
}

std::int64_t TargetScan::scanMapped(std::int64_t start) {
  const std::size_t page = pageSize();
  const std::size_t window =
      std::max<std::size_t>(1, (options_.window_size + page - 1) / page) * page;
  for (std::int64_t at = start; at < size_;
       at += static_cast<std::int64_t>(window)) {
    stopIfRequested();
    // Windows that start in the last n - 1 bytes end in the next window.
    const std::size_t length = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(window + n_ - 1), size_ - at));
    if (length < n_) break;
    if (!scanWindow(at, length)) return resume_at_;
  }
  return size_;
}

bool TargetScan::scanWindow(std::int64_t start, std::size_t length) {
  char* const window = mapShared(target_, start, length);
  resume_at_ = start;
  if (window == nullptr) return false;  // refused: read blocks from here
  if (!armFaultGuard(window, length)) {
    unmap(window, length, IoOp::kTargetUnmap);
    return false;
  }
  storing_at_ = -1;
  faultFence();
  if (sigsetjmp(faultReturnPoint(), 1) != 0) {
    const std::int64_t resume = recoverFromFault(start, window);
    unmap(window, length, IoOp::kTargetUnmap);
    resume_at_ = resume;
    return false;
  }
  replaceMatches(window, length, start, [this](char* at, std::int64_t offset) {
    storeMapped(at, offset);
  });
  disarmFaultGuard();
  unmap(window, length, IoOp::kTargetUnmap);
  return true;
}

void TargetScan::storeMapped(char* at, std::int64_t offset) {
  // Stored page by page (n <= 255 spans at most two), so that after a fault
  // the bytes in place are known.
  const std::size_t page = pageSize();
  const std::size_t in_first_page =
      std::min(n_, page - static_cast<std::size_t>(
                              reinterpret_cast<std::uintptr_t>(at) % page));
  stored_ = 0;
  storing_at_ = offset;
  faultFence();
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
      failIo(IoOp::kTargetRead, kErrShortRead);
    }
  }
  storing_at_ = -1;
  faultFence();
}

std::int64_t TargetScan::recoverFromFault(std::int64_t window_start,
                                          const char* window) {
  const std::int64_t now = fileSize(target_, IoOp::kTargetSize);
  const std::int64_t storing = storing_at_;
  if (storing >= 0) {
    const std::size_t stored = stored_;
    if (now < size_) {
      rollBack(storing,
               static_cast<std::size_t>(std::clamp<std::int64_t>(
                   now - storing, 0, static_cast<std::int64_t>(stored))));
      failIo(IoOp::kTargetRead, kErrShortRead);
    }
    // The page could not be had. Writing the rest tells why, or makes the
    // replacement whole after all.
    const Transferred moved =
        transferAll(target_.fd(), Transfer::kWrite,
                    const_cast<char*>(replace_.data() + stored), n_ - stored,
                    storing + static_cast<std::int64_t>(stored));
    if (moved.error != 0) {
      rollBack(storing, stored + moved.bytes);
      failIo(IoOp::kTargetWrite, moved.error);
    }
    reporter_.writeLine(patchLine(storing));
    return storing + 1;
  }
  if (now < size_) failIo(IoOp::kTargetRead, kErrShortRead);
  // A page that could not be read in. A read tells why, or the bytes can be
  // had without the mapping (a hole on a full tmpfs needs a page to map).
  char byte;
  const Transferred moved =
      transferAll(target_.fd(), Transfer::kRead, &byte, 1,
                  window_start + (faultAddress() - window));
  if (moved.error != 0) failIo(IoOp::kTargetRead, moved.error);
  return resume_at_;
}

void TargetScan::scanBlocks(std::int64_t start) {
  const std::size_t block_size = options_.block_size;
  // Each block is read to a page-aligned address: the kernel copies into an
  // unaligned one several times slower. The bytes carried over from the
  // previous block sit just in front of it, in the lead room.
  constexpr std::size_t kAlign = 4096;
  constexpr std::size_t kLeadRoom = kAlign;
  static_assert(kLeadRoom >= BoundedString::kMaxLength);
  const auto storage =
      std::make_unique_for_overwrite<char[]>(kAlign + kLeadRoom + block_size);
  const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
  char* const block =
      storage.get() + (kAlign - address % kAlign) % kAlign + kLeadRoom;

  std::size_t carried = 0;  // bytes in front of `block`
  for (std::int64_t next = start; next < size_;) {
    stopIfRequested();
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(block_size), size_ - next));
    readExactlyAt(target_, block, chunk, next, IoOp::kTargetRead);
    char* const window = block - carried;
    const std::size_t held = carried + chunk;
    replaceMatches(window, held, next - static_cast<std::int64_t>(carried),
                   [&](char* at, std::int64_t offset) {
                     std::memcpy(at, replace_.data(), n_);
                     // A positioned write past the end would extend a file
                     // that shrank since the block was read; a check per
                     // block misses a shrink while a line is being written.
                     failIfShrunk();
                     const Transferred moved = transferAll(
                         target_.fd(), Transfer::kWrite,
                         const_cast<char*>(replace_.data()), n_, offset);
                     if (moved.error != 0) {
                       rollBack(offset, moved.bytes);
                       failIo(IoOp::kTargetWrite, moved.error);
                     }
                   });
    // Windows that start in the last n - 1 bytes end in the next block.
    carried = std::min(held, n_ - 1);
    std::memmove(block - carried, window + held - carried, carried);
    next += static_cast<std::int64_t>(chunk);
  }
}

void TargetScan::rollBack(std::int64_t offset, std::size_t landed) {
  if (landed == 0) return;
  // Best effort on the way to a failure report.
  transferAll(target_.fd(), Transfer::kWrite, const_cast<char*>(find_.data()),
              landed, offset);
}

void TargetScan::failIfShrunk() {
  if (fileSize(target_, IoOp::kTargetSize) < size_)
    failIo(IoOp::kTargetRead, kErrShortRead);
}

}  // namespace

void runPatchStage(const PatchJob& job, Reporter& reporter,
                   const ScanOptions& options) {
  FileHandle target =
      openFile(std::string(job.targetName.view()), O_RDWR, IoOp::kTargetOpen);
  lockExclusive(target, IoOp::kTargetLock);
  const std::int64_t size = fileSize(target, IoOp::kTargetSize);
  patchOpenTarget(target, size, job.findBytes.view(), job.replaceBytes.view(),
                  reporter, options);
  target.close(IoOp::kTargetClose);
}

void patchOpenTarget(const FileHandle& target, std::int64_t size,
                     std::string_view find, std::string_view replace,
                     Reporter& reporter, const ScanOptions& options) {
  assert(!find.empty() && find.size() == replace.size() &&
         find.size() <= BoundedString::kMaxLength);
  assert(options.window_size >= 1 && options.block_size >= 1);
  TargetScan(target, size, find, replace, reporter, options).run();
}

}  // namespace mervane
