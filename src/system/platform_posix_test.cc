#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

#include "system/platform.h"

namespace mervane {
namespace {

// A pipe that holds one page, with O_NONBLOCK on the transferring end, and a
// thread at its other end that moves one page at a time: the transfer meets
// partial transfers and "would block" over and over, and each must go on
// where the last one stopped.
TEST(Transfer, NonBlockingPipeOfOnePageMovesEveryByteInOrder) {
  // A transfer that gives up early closes its end: the other's write must
  // then fail, not kill the test.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string data(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 % 251);

  for (const bool writing : {true, false}) {
    const char* what = writing ? "write" : "read";
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(page)), 0);
    const int ours = writing ? fds[1] : fds[0];
    const int theirs = writing ? fds[0] : fds[1];
    ASSERT_EQ(0, ::fcntl(ours, F_SETFL, O_NONBLOCK));

    const std::string sent = writing ? data : std::string();
    std::string received =
        writing ? std::string() : std::string(data.size(), '\0');
    std::thread other([&] {
      if (writing) {
        std::string buffer(page, '\0');
        for (ssize_t n; (n = ::read(theirs, buffer.data(), page)) > 0;)
          received.append(buffer, 0, static_cast<std::size_t>(n));
      } else {
        for (std::size_t at = 0; at < data.size(); at += page)
          ASSERT_EQ(static_cast<ssize_t>(page),
                    ::write(theirs, data.data() + at, page));
      }
      ::close(theirs);
    });
    Transferred moved;
    {
      FileHandle handle(ours);
      moved =
          writing
              ? transferWrite(handle, sent.data(), data.size(), kNoOffset)
              : transferRead(handle, received.data(), data.size(), kNoOffset);
    }
    other.join();
    EXPECT_FALSE(moved.error) << what;
    EXPECT_EQ(data.size(), moved.bytes) << what;
    // Not EXPECT_EQ: a diff of a megabyte would swamp the output.
    EXPECT_EQ(data.size(), received.size()) << what;
    EXPECT_TRUE(data == received) << what << ": the bytes differ";
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace mervane
