#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "system/platform.h"
#include "system/win32.h"
#include "unit_support/scratch_file.h"

namespace mervane {
namespace {

std::wstring fullPathOf(const std::wstring& name) {
  std::wstring full(32768, L'\0');
  full.resize(::GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()),
                                 full.data(), nullptr));
  return full;
}

// Wine has no 260-character limit of its own, so a run there would not
// show a name left in its usual form where Windows needs the long one.
TEST(WidePath, LongFullPathsTakeTheLongFormOthersStayAsGiven) {
  const std::string deep = std::string(200, 'd') + "/" + std::string(50, 'e');
  const struct {
    std::string bytes;
    std::wstring want;
  } cases[] = {
      {"short.bin", L"short.bin"},
      {"dir/short.bin", L"dir/short.bin"},
      {"", L""},
      {deep, L"\\\\?\\" + fullPathOf(std::wstring(deep.begin(), deep.end()))},
      {"\\\\?\\C:\\" + deep,
       L"\\\\?\\C:\\" + std::wstring(deep.begin(), deep.end())},
      {"\\\\server\\share\\" + deep, L"\\\\?\\UNC\\server\\share\\" +
                                         std::wstring(200, L'd') + L"\\" +
                                         std::wstring(50, L'e')},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(c.want == widePath(c.bytes)) << c.bytes;
}

// Valid UTF-8 is read as UTF-8; anything else in the ANSI code page.
TEST(WidePath, Utf8WhereValidElseTheAnsiCodePage) {
  EXPECT_TRUE(std::wstring(L"t\u00e4rget") == widePath("t\xC3\xA4rget"));
  wchar_t e_acute = 0;
  ::MultiByteToWideChar(CP_ACP, 0, "\xE9", 1, &e_acute, 1);
  EXPECT_TRUE(std::wstring(L"caf") + e_acute == widePath("caf\xE9"));
  EXPECT_EQ("t\xC3\xA4rget", utf8Of(L"t\u00e4rget"));
}

// A job file that is a pipe: once its writer has closed, ReadFile fails
// with ERROR_BROKEN_PIPE, and that is the pipe's end, as 0 is a file's.
// (Under wine no pipe passes the existence test of a job file, a named
// pipe nor a FIFO, so a run cannot show this.)
TEST(ReadSome, PipeWhoseWriterClosedEndsAsAFileDoes) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  const FileHandle reader(reinterpret_cast<FileHandle::Native>(read_end));
  FileHandle writer(reinterpret_cast<FileHandle::Native>(write_end));
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(write_end, "t\r\n", 3, &n, nullptr));
  writer.close(IoOp::kJobClose);

  char buffer[16];
  EXPECT_EQ(3u, readSome(reader, buffer, sizeof buffer, IoOp::kJobRead));
  // The case in point: the system's answer now is that error.
  EXPECT_FALSE(::ReadFile(read_end, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), ::GetLastError());
  EXPECT_EQ(0u, readSome(reader, buffer, sizeof buffer, IoOp::kJobRead));
  EXPECT_EQ(0u, readSome(reader, buffer, sizeof buffer, IoOp::kJobRead));
}

// Both ways to a positioned transfer move the bytes at the offset given,
// and end a read at the file's end alike. (Which way was taken shows only
// in its cost: under wine the offset in the call moves the file's position
// too.)
TEST(Transfer, EachWayToAnOffsetMovesTheBytesThere) {
  for (const OffsetCalls way :
       {OffsetCalls::kInTheCall, OffsetCalls::kPositionFirst}) {
    forceOffsetCalls(way);
    const ScratchFile file("0123456789");
    EXPECT_FALSE(transferWrite(file.handle(), "ab", 2, 7).error);
    char read[4] = {};
    EXPECT_FALSE(transferRead(file.handle(), read, 4, 5).error);
    EXPECT_EQ("56ab", std::string(read, 4));
    const Transferred past = transferRead(file.handle(), read, 4, 8);
    EXPECT_EQ(2u, past.bytes);
    EXPECT_EQ(Cause::kReadPastEnd, past.error.cause);
    EXPECT_EQ("0123456ab9", file.content());
  }
  forceOffsetCalls(OffsetCalls::kChosen);
}

}  // namespace
}  // namespace mervane
