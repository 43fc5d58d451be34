#include "patch/patch_scan.h"

#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <string>

#include "patch/byte_search.h"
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
                     Reporter& reporter, std::size_t block_size) {
  assert(!find.empty() && find.size() == replace.size() && block_size >= 1);
  const std::size_t n = find.size();
  const std::size_t carry = n - 1;
  const ByteSearcher searcher(find);
  const auto buffer = std::make_unique<char[]>(block_size + carry);

  std::int64_t base = 0;  // file offset of buffer[0]
  std::size_t held = 0;   // bytes of the file held in the buffer
  while (base + static_cast<std::int64_t>(held) < size) {
    const std::int64_t next = base + static_cast<std::int64_t>(held);
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(block_size), size - next));
    readExactlyAt(target, buffer.get() + held, chunk, next, IoOp::kTargetRead);
    held += chunk;
    if (held < n) continue;

    for (std::size_t at = searcher.find(buffer.get(), held, 0);
         at != ByteSearcher::kNotFound;
         at = searcher.find(buffer.get(), held, at + 1)) {
      // The windows after this one must see the replaced bytes.
      std::memcpy(buffer.get() + at, replace.data(), n);
      const std::int64_t offset = base + static_cast<std::int64_t>(at);
      writeAllAt(target, replace.data(), n, offset, IoOp::kTargetWrite);
      reporter.writeLine(patchLine(offset));
    }

    // Windows that start in the last n - 1 bytes end in the next block.
    std::memmove(buffer.get(), buffer.get() + held - carry, carry);
    base += static_cast<std::int64_t>(held - carry);
    held = carry;
  }
}

}  // namespace mervane
