// Test support: a file system mounted for one test, and unmounted when it
// goes (detached, where something still uses it), or with its process
// however that ends (support/leftovers.h). Mounting needs root: mounted()
// says whether it was, and a test that needs it skips elsewhere.
// Linux only, as the end-to-end tests' harness is.
#ifndef MERVANE_TESTS_HARNESS_SCRATCH_MOUNT_H_
#define MERVANE_TESTS_HARNESS_SCRATCH_MOUNT_H_

#include <string>

namespace mervane_test {

// A shell command that mounts a file system at a folder: an ext4 image on
// a loop device, say.
struct MountCommand {
  std::string text;
};

class ScratchMount {
 public:
  // A tmpfs with the mount options `options` ("size=1m,mode=0777"), at
  // `where`, a folder made if missing, or else on a fresh folder of its
  // own, removed after.
  explicit ScratchMount(const std::string& options,
                        const std::string& where = "");
  // What `command` mounts at `where`, a folder made if missing.
  ScratchMount(const std::string& where, const MountCommand& command);
  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& path() const { return where_; }
  std::string at(const std::string& name) const { return where_ + "/" + name; }
  // Mounts it again read-only, where root could write anything else; false
  // where that failed.
  bool remountReadOnly() const;

 private:
  std::string where_;
  bool own_folder_ = false;
  bool mounted_ = false;
};

}  // namespace mervane_test

#endif  // MERVANE_TESTS_HARNESS_SCRATCH_MOUNT_H_
