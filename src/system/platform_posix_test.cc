#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

#include "system/mapping.h"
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

// The counts the scan weighs a mapping by: touching fresh pages of memory
// takes a minor fault each, and a count never goes back.
TEST(PageFaultsSoFar, CountsTheFaultsOfFreshPages) {
  constexpr std::size_t kPages = 64;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* const memory = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, memory);
  // One page at a time, never as one large page.
  ::madvise(memory, kPages * page, MADV_NOHUGEPAGE);
  const PageFaults before = pageFaultsSoFar();
  auto* const bytes = static_cast<volatile char*>(memory);
  for (std::size_t i = 0; i < kPages; ++i) bytes[i * page] = 1;
  const PageFaults after = pageFaultsSoFar();
  ::munmap(memory, kPages * page);
  // Fresh memory needs no reading: minor faults.
  EXPECT_GE(after.minor - before.minor, static_cast<std::int64_t>(kPages));
  EXPECT_GE(pageFaultsSoFar().minor, after.minor);
}

}  // namespace
}  // namespace mervane
