/*
 * Writes the given bytes to a file in a newly made folder, opens it, and removes the folder on
 * destruction.
 */
#include "common/scratch_file.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace mervane {

namespace fs = std::filesystem;

namespace {

std::string freshFolder() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path folder = fs::temp_directory_path() /
                            ("mervane-unit-" + std::to_string(random()));
    // False means the name is already taken, so another number is tried; other failures throw.
    if (fs::create_directory(folder)) return folder.string();
  }
  throw std::runtime_error("no fresh temporary folder");
}

}  // namespace

ScratchFile::ScratchFile(std::string_view content)
    : folder_(freshFolder()), path_((fs::path(folder_) / "file").string()) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it
  // before the file is opened below.
  std::ofstream(path_, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  file_ = openFile(path_, OpenMode::kReadWriteExisting, IoOp::kTargetOpen);
}

ScratchFile::~ScratchFile() {
  file_ = FileHandle();  // a file held open cannot be removed everywhere
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(folder_, ignored);
}

std::string ScratchFile::content() const {
  std::string bytes(
      static_cast<std::size_t>(fileSize(file_, IoOp::kTargetSize)), '\0');
  // Reads from offset 0, whatever position fileSize() left behind.
  readExactlyAt(file_, bytes.data(), bytes.size(), 0, IoOp::kTargetRead);
  return bytes;
}

}  // namespace mervane
