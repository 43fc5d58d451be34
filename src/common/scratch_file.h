// Test support: a file of given content in a fresh temporary folder, open
// for reading and writing through the platform layer, on every system. The
// folder goes when the ScratchFile does, so anything else still holding the
// file open (a Reporter given its handle) must go first.
#ifndef MERVANE_COMMON_SCRATCH_FILE_H_
#define MERVANE_COMMON_SCRATCH_FILE_H_

#include <string>
#include <string_view>

#include "common/platform.h"

namespace mervane {

class ScratchFile {
 public:
  explicit ScratchFile(std::string_view content = {});
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const FileHandle& handle() const { return file_; }
  // Hands the open file over, for good.
  FileHandle take() { return std::move(file_); }
  // The whole file as it is now. REQUIRES: not taken.
  std::string content() const;

 private:
  std::string folder_;
  std::string path_;
  FileHandle file_;
};

}  // namespace mervane

#endif  // MERVANE_COMMON_SCRATCH_FILE_H_
