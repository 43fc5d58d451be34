#include "patch/read_choice.h"

#include "system/io_failure.h"
#include "system/mapping.h"

namespace mervane {

namespace {

// The most minor faults the first piece of a window may take with the rest
// of it still searched through the mapping.
constexpr std::int64_t kFaultsPerPiece = 2;

}  // namespace

bool ReadChoice::noHoleIn(std::int64_t start, std::int64_t end) {
  if (holes_fill_when_mapped_ < 0)
    holes_fill_when_mapped_ = mappedReadsFillHoles(file_, IoOp::kTargetHoles);
  if (holes_fill_when_mapped_ == 0) return true;
  const std::int64_t hole = nextHole(file_, start, IoOp::kTargetHoles);
  // No data from `start` on: the file has been cut there or before.
  if (hole == kNoOffset) failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
  return hole >= end;
}

bool ReadChoice::copiesCostLess(const PageFaults& before) {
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

}  // namespace mervane
