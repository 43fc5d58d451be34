#include "unit_support/scratch_file.h"

#include <cstdlib>

namespace mervane {

void ScratchFile::fill(std::string_view content) {
  if (!file_.valid()) std::abort();
  // At an offset, so that on Linux the position stays at the start.
  const Transferred moved =
      transferWrite(file_, content.data(), content.size(), 0);
  if (moved.error) std::abort();
}

std::string ScratchFile::content() const {
  std::string bytes(
      static_cast<std::size_t>(fileSize(file_, IoOp::kTargetSize)), '\0');
  readExactlyAt(file_, bytes.data(), bytes.size(), 0, IoOp::kTargetRead);
  return bytes;
}

}  // namespace mervane
