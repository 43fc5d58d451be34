// A BoundedString is a byte string of 0 to 255 bytes that carries its own
// length. It holds any byte value, NUL included. Building one from more than
// 255 bytes, or appending past that bound, keeps the first 255 bytes and drops
// the rest. File names, job values and messages are all BoundedStrings.
#ifndef MERVANE_BASE_BOUNDED_STRING_H_
#define MERVANE_BASE_BOUNDED_STRING_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mervane {

class BoundedString {
 public:
  static constexpr std::size_t kMaxLength = 255;

  BoundedString() = default;
  // Implicit on purpose: message literals read naturally at call sites.
  BoundedString(std::string_view bytes) { append(bytes); }  // NOLINT

  // Appends as much of `bytes` as still fits.
  BoundedString& append(std::string_view bytes);
  BoundedString& operator+=(std::string_view bytes) { return append(bytes); }
  // True when nothing more fits.
  bool full() const { return length_ == kMaxLength; }

  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  const char* data() const { return bytes_.data(); }
  std::string_view view() const { return {bytes_.data(), length_}; }

  friend bool operator==(const BoundedString& a, const BoundedString& b) {
    return a.view() == b.view();
  }

 private:
  std::uint8_t length_ = 0;
  std::array<char, kMaxLength> bytes_{};
};

inline BoundedString operator+(BoundedString a, std::string_view b) {
  return a.append(b);
}
inline BoundedString operator+(BoundedString a, const BoundedString& b) {
  return a.append(b.view());
}

}  // namespace mervane

#endif  // MERVANE_BASE_BOUNDED_STRING_H_
