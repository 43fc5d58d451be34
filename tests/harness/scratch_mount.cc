#include "harness/scratch_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness/leftovers.h"

namespace mervane_test {

ScratchMount::ScratchMount(const std::string& options, const std::string& where)
    : where_(where) {
  removeLeftoversOfEndedTests();
  if (where_.empty()) {
    std::string name =
        nameOfThisProcess(std::filesystem::temp_directory_path(), "mount") +
        "XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) return;
    where_ = name;
    own_folder_ = true;
  } else {
    ::mkdir(where_.c_str(), 0755);
  }
  mounted_ = mountsEndWithThisProcess() &&
             ::mount("tmpfs", where_.c_str(), "tmpfs", 0,
                     options.empty() ? nullptr : options.c_str()) == 0;
}

ScratchMount::ScratchMount(const std::string& where,
                           const MountCommand& command)
    : where_(where) {
  ::mkdir(where_.c_str(), 0755);
  mounted_ = mountsEndWithThisProcess() &&
             std::system((command.text + " >/dev/null 2>&1").c_str()) == 0;
}

ScratchMount::~ScratchMount() {
  if (mounted_ && ::umount(where_.c_str()) != 0)
    ::umount2(where_.c_str(), MNT_DETACH);
  if (own_folder_) {
    std::error_code ignored;
    std::filesystem::remove_all(where_, ignored);
  }
}

bool ScratchMount::remountReadOnly() const {
  return mounted_ && ::mount(nullptr, where_.c_str(), nullptr,
                             MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace mervane_test
