/*
 * Checks failureMessage() from a table of codes and texts, then its fallback to the system's own
 * wording.
 */
#include "common/io_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace mervane {
namespace {

TEST(IoFailure, MapsSystemErrorsToReportMessages) {
  struct Case {
    int error;
    const char* want;
  };
  // One row for each case label of the switch, so a label moved to another group shows up here.
  for (const Case& c : {
           Case{EACCES, "Access denied"},
           Case{EPERM, "Access denied"},
           Case{EROFS, "Access denied"},
           Case{ETXTBSY, "Access denied"},
           Case{kErrLockHeld, "Access denied"},
           Case{ENOENT, "File not found"},
           Case{kErrMissingFolder, "Invalid filename"},
           Case{ENOTDIR, "Invalid filename"},
           Case{EMFILE, "Too many open files"},
           Case{ENFILE, "Too many open files"},
           Case{kErrShortRead, "Read past end of file"},
           Case{kErrShortWrite, "Disk Full"},
           Case{ENOSPC, "Disk Full"},
           Case{EFBIG, "Disk Full"},
       }) {
    // A string_view compares by content, so the two pointers may differ.
    EXPECT_EQ(c.want, failureMessage(c.error)) << c.error;
  }
  // EIO has no label of its own and reaches the default branch.
  EXPECT_EQ(std::strerror(EIO), failureMessage(EIO));
}

}  // namespace
}  // namespace mervane
