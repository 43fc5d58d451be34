#include "report/messages.h"

#include <charconv>

namespace mervane {

BoundedString openingLine(const BoundedString& name) {
  return BoundedString("Opening \"") + name + "\"...";
}

BoundedString patchLine(std::int64_t offset) {
  // One of these per replacement: format in place, build the line once.
  static constexpr std::string_view kHead = "Patched at ";
  static constexpr std::string_view kTail = " byte.";
  char line[64];
  kHead.copy(line, kHead.size());
  char* end =
      std::to_chars(line + kHead.size(), line + sizeof line, offset).ptr;
  end += kTail.copy(end, kTail.size());
  return BoundedString(
      std::string_view(line, static_cast<std::size_t>(end - line)));
}

}  // namespace mervane
