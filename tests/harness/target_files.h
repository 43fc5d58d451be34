// Test support: targets for the end-to-end tests, with matches at known
// places, and sparse files, which cost no room on the disk.
#ifndef MERVANE_TESTS_HARNESS_TARGET_FILES_H_
#define MERVANE_TESTS_HARNESS_TARGET_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace mervane_test {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// `size` bytes of 'x', with "ab" every 64 bytes from offset `begin` + 10 up
// to `end`.
std::string abEvery64(std::int64_t size, std::int64_t end,
                      std::int64_t begin = 0);

// A target with enough matches to keep a run busy for a while.
std::string busyTarget();

// Writes `content` as a sparse file: runs of zeros are left as holes.
void writeSparse(const std::string& path, const std::string& content);

}  // namespace mervane_test

#endif  // MERVANE_TESTS_HARNESS_TARGET_FILES_H_
