#include "patch/byte_search.h"

#include <string.h>

#include <cassert>

namespace mervane {

ByteSearcher::ByteSearcher(std::string_view needle) : needle_(needle) {
  assert(!needle.empty());
}

std::size_t ByteSearcher::find(const char* haystack, std::size_t length,
                               std::size_t from) const {
  if (from >= length || length - from < needle_.size()) return kNotFound;
  const void* hit =
      ::memmem(haystack + from, length - from, needle_.data(), needle_.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) -
                                        haystack)
             : kNotFound;
}

}  // namespace mervane
