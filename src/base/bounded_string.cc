/*
 * The one clamped copy behind construction, += and +.
 */
#include "base/bounded_string.h"

#include <algorithm>
#include <cstring>

namespace mervane {

BoundedString& BoundedString::append(std::string_view bytes) {
  const std::size_t room = kMaxLength - length_;
  // With 200 bytes held, 56 offered give 55, so length_ stops at 255.
  const std::size_t taken = std::min(room, bytes.size());
  std::memcpy(bytes_.data() + length_, bytes.data(), taken);
  length_ = static_cast<std::uint8_t>(length_ + taken);
  return *this;
}

}  // namespace mervane
