/*
 * Backs the scratch file with a memfd, so no path needs removing.
 */
#include <sys/mman.h>

#include "unit_support/scratch_file.h"

namespace mervane {

ScratchFile::ScratchFile(std::string_view content)
    : file_(::memfd_create("scratch", MFD_CLOEXEC)) {
  fill(content);
}

}  // namespace mervane
