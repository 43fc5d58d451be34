// naive_patch TARGET FIND REPLACE: the scan done literally, for comparison.
// At every offset it positions the file, reads n bytes and compares; on a
// match it positions again, writes the replacement and prints the line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4 || std::strlen(argv[2]) != std::strlen(argv[3]) ||
      std::strlen(argv[2]) == 0) {
    std::fprintf(stderr, "usage: naive_patch TARGET FIND REPLACE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDWR);
  if (fd < 0) return 1;
  const std::size_t n = std::strlen(argv[2]);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  char here[256];
  for (off_t offset = 0; offset + static_cast<off_t>(n) <= size; ++offset) {
    if (::lseek(fd, offset, SEEK_SET) != offset) return 1;
    if (::read(fd, here, n) != static_cast<ssize_t>(n)) return 1;
    if (std::memcmp(here, argv[2], n) != 0) continue;
    if (::lseek(fd, offset, SEEK_SET) != offset) return 1;
    if (::write(fd, argv[3], n) != static_cast<ssize_t>(n)) return 1;
    std::printf("Patched at %lld byte.\r\n", static_cast<long long>(offset));
    std::fflush(stdout);
  }
  return ::close(fd) == 0 ? 0 : 1;
}
