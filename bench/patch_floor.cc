// patch_floor [-c] TARGET [LINES STRING]: the floor under a patch run with
// few matches, for one thread. Reads a byte of every cache line of TARGET
// through shared mappings of 16 MiB, as the patcher's search reads them,
// and searches nothing; with -c, of copies of it read in 128 KiB pieces, as
// the search reads a file whose mapping would cost more. Given LINES, a
// patch run's console output, it then
// does what the patcher must do for each match besides finding it: writes
// STRING at each reported offset with one positioned write, writes the
// line, and at the end flushes the target to its storage.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr off_t kWindow = off_t{16} << 20;
constexpr std::size_t kPiece = std::size_t{128} << 10;

std::string readAll(const char* name) {
  std::string text;
  const int fd = ::open(name, O_RDONLY);
  char buffer[1 << 16];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  if (fd >= 0) ::close(fd);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const bool copies = argc > 1 && std::string(argv[1]) == "-c";
  if (copies) {
    --argc;
    ++argv;
  }
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: patch_floor [-c] TARGET [LINES STRING]\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDWR);
  const off_t size = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
  if (size < 0) {
    std::perror(argv[1]);
    return 1;
  }
  unsigned folded = 0;
  // Page-aligned, as the patcher's copies are.
  const auto storage = std::make_unique_for_overwrite<unsigned char[]>(
      copies ? kPiece + 4096 : 0);
  unsigned char* const piece =
      storage.get() +
      (4096 - reinterpret_cast<std::uintptr_t>(storage.get()) % 4096) % 4096;
  for (off_t start = 0; copies && start < size;
       start += static_cast<off_t>(kPiece)) {
    const ssize_t got = ::pread(fd, piece, kPiece, start);
    if (got <= 0) {
      std::perror("pread");
      return 1;
    }
    for (ssize_t at = 0; at < got; at += 64) folded += piece[at];
  }
  for (off_t start = 0; !copies && start < size; start += kWindow) {
    const auto length = static_cast<std::size_t>(
        size - start < kWindow ? size - start : kWindow);
    void* const mapping =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, start);
    if (mapping == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    const auto* const bytes = static_cast<const unsigned char*>(mapping);
    for (std::size_t at = 0; at < length; at += 64) folded += bytes[at];
    ::munmap(mapping, length);
  }
  const volatile unsigned sink = folded;
  static_cast<void>(sink);
  if (argc == 2) return 0;

  const std::string lines = readAll(argv[2]);
  const std::string replace = argv[3];
  const std::string prefix = "Patched at ";
  for (std::size_t at = 0; at < lines.size();) {
    std::size_t end = lines.find("\r\n", at);
    end = end == std::string::npos ? lines.size() : end + 2;
    if (lines.compare(at, prefix.size(), prefix) == 0) {
      const off_t offset =
          std::strtoll(lines.c_str() + at + prefix.size(), nullptr, 10);
      if (::pwrite(fd, replace.data(), replace.size(), offset) !=
              static_cast<ssize_t>(replace.size()) ||
          ::write(STDOUT_FILENO, lines.data() + at, end - at) < 0)
        return 1;
    }
    at = end;
  }
  return ::fdatasync(fd) == 0 ? 0 : 1;
}
