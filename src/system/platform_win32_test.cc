#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "system/platform.h"
#include "system/win32.h"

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

}  // namespace
}  // namespace mervane
