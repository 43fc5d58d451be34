#include "patch/mapped_window.h"

#include <gtest/gtest.h>

#include <string>

#include "system/fault_guard.h"
#include "system/mapping.h"
#include "unit_support/scratch_file.h"

namespace mervane {
namespace {

// A window maps from the page edge at or before its start, and a fault
// inside it comes back to the return point instead of ending the process:
// here the file is emptied under the window, so its first byte is past the
// end.
TEST(MappedWindow, MapsFromThePageEdgeAndGuardsItsBytes) {
  const std::size_t page = pageSize();
  std::string content(3 * page, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>('a' + i % 26);
  const ScratchFile file(content);
  const MappedWindow window(file.handle(), static_cast<std::int64_t>(page) + 10,
                            static_cast<std::int64_t>(3 * page) - 1);
  ASSERT_TRUE(window.mapped());
  ASSERT_EQ(static_cast<std::int64_t>(page), window.offset());
  ASSERT_EQ(2 * page - 1, window.length());
  EXPECT_TRUE(std::string(window.bytes(), window.length()) ==
              content.substr(page, 2 * page - 1));
  // A file with a view cannot be cut on Windows: its guard is tested with
  // faults of its own (platform_win32_test.cc).
  if (!othersCanCutAnOpenFile()) return;

  truncateToEmpty(file.handle(), IoOp::kTargetWrite);
  volatile bool came_back = false;
  // Nothing with a destructor from here to the access (fault_guard.h).
  if (MERVANE_SET_FAULT_RETURN_POINT() == 0) {
    const volatile char* const last = window.bytes() + window.length() - 1;
    static_cast<void>(*last);
  } else {
    came_back = true;
  }
  EXPECT_TRUE(came_back) << "a read past the end did not fault";
}

}  // namespace
}  // namespace mervane
