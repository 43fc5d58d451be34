#include "report/messages.h"

#include <charconv>

namespace mervane {

BoundedString openingLine(const BoundedString& name) {
  return BoundedString("Opening \"") + name + "\"...";
}

BoundedString patchLine(std::int64_t offset) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, offset).ptr;
  return BoundedString("Patched at ") +
         std::string_view(digits, static_cast<std::size_t>(end - digits)) +
         " byte.";
}

}  // namespace mervane
