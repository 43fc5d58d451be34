// Test support: a file of given content, open for reading and writing
// through the platform layer and positioned at its start, on every system.
// It goes away with its last handle: a memory file on Linux, a temporary
// file deleted on close on Windows.
#ifndef MERVANE_TESTS_UNIT_SUPPORT_SCRATCH_FILE_H_
#define MERVANE_TESTS_UNIT_SUPPORT_SCRATCH_FILE_H_

#include <string>
#include <string_view>

#include "system/platform.h"

namespace mervane {

class ScratchFile {
 public:
  explicit ScratchFile(std::string_view content = {});  // one per system
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const FileHandle& handle() const { return file_; }
  // Hands the open file over, for good.
  FileHandle take() { return std::move(file_); }
  // The whole file as it is now. REQUIRES: not taken.
  std::string content() const;

 private:
  // Writes `content` at the start, leaving the position there.
  void fill(std::string_view content);

  FileHandle file_;
};

}  // namespace mervane

#endif  // MERVANE_TESTS_UNIT_SUPPORT_SCRATCH_FILE_H_
