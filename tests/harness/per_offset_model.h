// The scan done the plain way, for tests and fuzzers to check the real one
// against: at every offset compare the n bytes there as they are now, and
// on a match overwrite them and note the offset. Optionally stops after `limit`
// matches, and takes only matches that lie wholly in [from, to). With
// wildcards, only the fixed bytes are compared and written.
#ifndef MERVANE_TESTS_HARNESS_PER_OFFSET_MODEL_H_
#define MERVANE_TESTS_HARNESS_PER_OFFSET_MODEL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mervane_test {

struct PerOffsetResult {
  std::string bytes;
  std::vector<std::int64_t> offsets;
};

inline PerOffsetResult perOffsetPatch(std::string bytes, std::string_view find,
                                      std::string_view replace,
                                      std::size_t limit = SIZE_MAX,
                                      std::size_t from = 0,
                                      std::size_t to = SIZE_MAX) {
  std::vector<std::int64_t> offsets;
  const std::size_t n = find.size();
  const std::size_t end = std::min(to, bytes.size());
  for (std::size_t off = from; off + n <= end && offsets.size() < limit;
       ++off) {
    if (std::string_view(bytes).substr(off, n) != find) continue;
    bytes.replace(off, n, replace);
    offsets.push_back(static_cast<std::int64_t>(off));
  }
  return {std::move(bytes), std::move(offsets)};
}

// A string with wildcards: its bytes (0 at a wildcard), and 0xFF for each
// fixed byte and 0 for each wildcard, as the program takes them.
struct WildcardString {
  std::string bytes;
  std::string fixed;
};

// `pattern` with each `?` a wildcard, for tests: "a?c".
inline WildcardString wildcardString(std::string_view pattern) {
  WildcardString s;
  for (const char c : pattern) {
    s.bytes += c == '?' ? '\0' : c;
    s.fixed += c == '?' ? '\0' : '\xFF';
  }
  return s;
}

inline PerOffsetResult perOffsetPatch(std::string bytes,
                                      const WildcardString& find,
                                      const WildcardString& replace,
                                      std::size_t limit = SIZE_MAX,
                                      std::size_t from = 0,
                                      std::size_t to = SIZE_MAX) {
  std::vector<std::int64_t> offsets;
  const std::size_t n = find.bytes.size();
  const std::size_t end = std::min(to, bytes.size());
  for (std::size_t off = from; off + n <= end && offsets.size() < limit;
       ++off) {
    bool match = true;
    for (std::size_t i = 0; i < n && match; ++i)
      match = find.fixed[i] == '\0' || bytes[off + i] == find.bytes[i];
    if (!match) continue;
    for (std::size_t i = 0; i < n; ++i)
      if (replace.fixed[i] != '\0') bytes[off + i] = replace.bytes[i];
    offsets.push_back(static_cast<std::int64_t>(off));
  }
  return {std::move(bytes), std::move(offsets)};
}

}  // namespace mervane_test

#endif  // MERVANE_TESTS_HARNESS_PER_OFFSET_MODEL_H_
