#include "harness/run_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/expected_text.h"
#include "harness/per_offset_model.h"

namespace mervane_test {

namespace {

std::int64_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

}  // namespace

bool isReportHead(const std::string& line) {
  const std::string head = "An unhandled exception occurred at $";
  if (line.size() != head.size() + 10 || line.rfind(head, 0) != 0 ||
      line.substr(head.size() + 8) != " :")
    return false;
  return line.find_first_not_of("0123456789ABCDEF", head.size()) ==
         head.size() + 8;
}

void expectReportedPatchesOnly(const std::string& original,
                               const std::string& find,
                               const std::string& replace,
                               const std::vector<std::string>& console,
                               const std::string& target,
                               const std::string& what) {
  const std::vector<std::int64_t> reported = patchOffsets(console);
  const PerOffsetResult exact =
      perOffsetPatch(original, find, replace, reported.size());
  EXPECT_EQ(exact.offsets, reported) << what;
  const PerOffsetResult one_more =
      perOffsetPatch(original, find, replace, reported.size() + 1);
  EXPECT_TRUE(target == exact.bytes || target == one_more.bytes) << what;
}

std::string expectReportEnd(const ProgramDir& dir, const RunResult& r,
                            const std::string& code, const std::string& message,
                            const std::string& what) {
  const std::string report = failureReport(code, message);
  EXPECT_EQ(217, r.status) << what << "\n" << r.err;
  if (r.out.size() < report.size() ||
      r.out.compare(r.out.size() - report.size(), report.size(), report) != 0) {
    ADD_FAILURE() << what << ": the console does not end with " << report
                  << "but with "
                  << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
    return "";
  }
  const std::string before = r.out.substr(0, r.out.size() - report.size());
  EXPECT_EQ("", firstDifference(before, dir.log())) << what << ": the run log";
  return before;
}

void expectExactlyTheReportedPatches(const std::string& original,
                                     const std::string& find,
                                     const std::string& replace,
                                     const std::vector<std::string>& console,
                                     const std::string& path, std::int64_t size,
                                     const std::string& what) {
  EXPECT_EQ(size, sizeOf(path)) << what;
  const std::vector<std::int64_t> offsets = patchOffsets(console);
  for (std::int64_t offset : offsets)
    ASSERT_LE(offset + static_cast<std::int64_t>(find.size()), size)
        << what << ": a line for a patch outside the file";
  const PerOffsetResult want =
      perOffsetPatch(original, find, replace, offsets.size());
  EXPECT_EQ(offsets, want.offsets) << what;
  std::string got(static_cast<std::size_t>(size), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(size, ::pread(fd, got.data(), got.size(), 0)) << what;
  ::close(fd);
  EXPECT_EQ("", firstDifference(want.bytes.substr(0, got.size()), got))
      << what << ": the target after " << offsets.size() << " patches";
}

}  // namespace mervane_test
