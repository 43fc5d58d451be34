#include "harness/target_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace mervane_test {

std::string abEvery64(std::int64_t size, std::int64_t end, std::int64_t begin) {
  std::string bytes(static_cast<std::size_t>(size), 'x');
  for (auto at = static_cast<std::size_t>(begin + 10);
       at + 2 <= static_cast<std::size_t>(end); at += 64)
    bytes.replace(at, 2, "ab");
  return bytes;
}

std::string busyTarget() {
  std::string s;
  for (int i = 0; i < 150000; ++i) s += "ab";
  return s;
}

void writeSparse(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(content.size())));
  const std::size_t page = 4096;
  for (std::size_t at = 0; at < content.size(); at += page) {
    const std::size_t length = std::min(page, content.size() - at);
    if (content.find_first_not_of('\0', at) >= at + length) continue;
    ASSERT_EQ(
        static_cast<ssize_t>(length),
        ::pwrite(fd, content.data() + at, length, static_cast<off_t>(at)));
  }
  ::close(fd);
}

}  // namespace mervane_test
