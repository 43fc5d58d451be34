// Finds a fixed byte string in memory. A ByteSearcher is built once per
// needle and then asked for the next occurrence at or after a position.
#ifndef MERVANE_PATCH_BYTE_SEARCH_H_
#define MERVANE_PATCH_BYTE_SEARCH_H_

#include <cstddef>
#include <string_view>

namespace mervane {

class ByteSearcher {
 public:
  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

  // REQUIRES: 1 <= needle.size(); the needle's bytes must outlive this.
  explicit ByteSearcher(std::string_view needle);

  // The first position p >= from with haystack[p, p + n) equal to the
  // needle, or kNotFound.
  std::size_t find(const char* haystack, std::size_t length,
                   std::size_t from) const;

 private:
  std::string_view needle_;
};

}  // namespace mervane

#endif  // MERVANE_PATCH_BYTE_SEARCH_H_
