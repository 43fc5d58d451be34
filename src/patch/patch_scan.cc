#include "patch/patch_scan.h"

#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <string>

#include "report/messages.h"

namespace mervane {

void runPatchStage(const PatchJob& job, Reporter& reporter) {
  FileHandle target =
      openFile(std::string(job.targetName.view()), O_RDWR, IoOp::kTargetOpen);
  lockExclusive(target, IoOp::kTargetLock);
  const std::int64_t size = fileSize(target, IoOp::kTargetSize);
  patchOpenTarget(target, size, job.findBytes.view(), job.replaceBytes.view(),
                  reporter, kDefaultBlockSize);
  target.close(IoOp::kTargetClose);
}

void patchOpenTarget(const FileHandle& target, std::int64_t size,
                     std::string_view find, std::string_view replace,
                     Reporter& reporter, std::size_t block_size,
                     ByteSearcher::Kernel kernel) {
  assert(!find.empty() && find.size() == replace.size() && block_size >= 1);
  const std::size_t n = find.size();
  ByteSearcher searcher(find, kernel);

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
  for (std::int64_t next = 0; next < size;) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(block_size), size - next));
    readExactlyAt(target, block, chunk, next, IoOp::kTargetRead);
    char* const window = block - carried;
    const std::size_t held = carried + chunk;
    const std::int64_t base = next - static_cast<std::int64_t>(carried);

    for (std::size_t at = searcher.find(window, held, 0);
         at != ByteSearcher::kNotFound;
         at = searcher.find(window, held, at + 1)) {
      // The windows after this one must see the replaced bytes.
      std::memcpy(window + at, replace.data(), n);
      const std::int64_t offset = base + static_cast<std::int64_t>(at);
      writeAllAt(target, replace.data(), n, offset, IoOp::kTargetWrite);
      reporter.writeLine(patchLine(offset));
    }

    // Windows that start in the last n - 1 bytes end in the next block.
    carried = std::min(held, n - 1);
    std::memmove(block - carried, window + held - carried, carried);
    next += static_cast<std::int64_t>(chunk);
  }
}

}  // namespace mervane
