#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <csetjmp>
#include <string>

#include "system/fault_guard.h"
#include "system/platform.h"
#include "system/win32.h"
#include "unit_support/guarded_page.h"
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

// The guard on Windows, with faults a test can raise: a page no access may
// touch, and the exceptions raised as a view's page that cannot be had
// raises them. Inside the armed range each comes back to the return point;
// outside it, the guard passes it on to the next handler, which here is the
// test's own, in place of the end of the process.
FaultJumpBuffer g_passed_on;
std::atomic<int> g_passed_on_count{0};

[[noreturn]] void jumpToPassedOn() { std::longjmp(g_passed_on, 1); }

LONG CALLBACK catchPassedOn(EXCEPTION_POINTERS* exception) {
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  if (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_IN_PAGE_ERROR)
    return EXCEPTION_CONTINUE_SEARCH;
  ++g_passed_on_count;
  CONTEXT* const context = exception->ContextRecord;
  context->Rsp = (context->Rsp & ~DWORD64{15}) - 8;
  context->Rip = reinterpret_cast<DWORD64>(&jumpToPassedOn);
  return EXCEPTION_CONTINUE_EXECUTION;
}

enum class Fault { kNoAccessPage, kRaisedInPageError, kRaisedAccessViolation };

// Makes `fault` at `address`.
void makeFault(Fault fault, const char* address) {
  if (fault == Fault::kNoAccessPage) {
    const volatile char* const at = address;
    static_cast<void>(*at);
    return;
  }
  const ULONG_PTR information[3] = {0, reinterpret_cast<ULONG_PTR>(address),
                                    static_cast<ULONG_PTR>(0xC000009C)};
  ::RaiseException(fault == Fault::kRaisedInPageError
                       ? EXCEPTION_IN_PAGE_ERROR
                       : EXCEPTION_ACCESS_VIOLATION,
                   0, 3, information);
}

enum class Ended { kNotAtAll, kAtTheReturnPoint, kPassedOn };

// Arms the guard over [armed, armed + length), makes `fault` at `address`
// and says where it ended. The frames hold nothing with a destructor.
Ended faultUnderTheGuard(Fault fault, const char* armed, std::size_t length,
                         const char* address) {
  if (_setjmp(g_passed_on, nullptr) != 0) {
    disarmFaultGuard();
    return Ended::kPassedOn;
  }
  if (!armFaultGuard(armed, length)) return Ended::kNotAtAll;
  if (MERVANE_SET_FAULT_RETURN_POINT() != 0) return Ended::kAtTheReturnPoint;
  makeFault(fault, address);
  disarmFaultGuard();
  return Ended::kNotAtAll;
}

TEST(FaultGuard, CatchesItsFaultsInsideTheArmedRangeAlone) {
  const GuardedPage pages;
  // The first byte of the page no access may touch.
  const char* const no_access = pages.last(1) + 1;
  const std::size_t page = pages.size();
  // The test's handler comes after the guard's, which is installed first.
  char before[1];
  ASSERT_TRUE(armFaultGuard(before, 1));
  disarmFaultGuard();
  const PVOID last = ::AddVectoredExceptionHandler(0, catchPassedOn);
  ASSERT_NE(nullptr, last);
  const struct {
    const char* what;
    const char* armed;
    std::size_t length;
    const char* address;
    Fault fault;
    Ended want;
  } cases[] = {
      {"no access, armed over the page", no_access, page, no_access + 10,
       Fault::kNoAccessPage, Ended::kAtTheReturnPoint},
      {"no access, armed over the page before it", no_access - page, page,
       no_access, Fault::kNoAccessPage, Ended::kPassedOn},
      {"in-page error at the range's last byte", no_access, page,
       no_access + page - 1, Fault::kRaisedInPageError,
       Ended::kAtTheReturnPoint},
      {"in-page error just past the range", no_access, page, no_access + page,
       Fault::kRaisedInPageError, Ended::kPassedOn},
      {"access violation inside the range", no_access - page, page,
       no_access - 1, Fault::kRaisedAccessViolation, Ended::kAtTheReturnPoint},
      {"access violation just before the range", no_access, page, no_access - 1,
       Fault::kRaisedAccessViolation, Ended::kPassedOn},
  };
  for (const auto& c : cases) {
    g_passed_on_count = 0;
    EXPECT_EQ(c.want, faultUnderTheGuard(c.fault, c.armed, c.length, c.address))
        << c.what;
    EXPECT_EQ(c.want == Ended::kPassedOn ? 1 : 0, g_passed_on_count.load())
        << c.what;
  }
  // Disarmed, a fault inside the range it had is passed on too.
  g_passed_on_count = 0;
  ASSERT_TRUE(armFaultGuard(no_access, page));
  disarmFaultGuard();
  if (_setjmp(g_passed_on, nullptr) == 0)
    makeFault(Fault::kNoAccessPage, no_access);
  EXPECT_EQ(1, g_passed_on_count.load());
  ::RemoveVectoredExceptionHandler(last);
}

}  // namespace
}  // namespace mervane
