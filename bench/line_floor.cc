// line_floor LINES: the floor under a dense patch run. Writes every CR LF
// line of the file LINES to standard output with one write(2) each, as the
// patcher writes its console lines, and never touches a target.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: line_floor LINES\n");
    return 2;
  }
  std::string text;
  const int fd = ::open(argv[1], O_RDONLY);
  char buffer[1 << 16];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\r\n", at);
    end = end == std::string::npos ? text.size() : end + 2;
    if (::write(STDOUT_FILENO, text.data() + at, end - at) < 0) return 1;
    at = end;
  }
  return 0;
}
