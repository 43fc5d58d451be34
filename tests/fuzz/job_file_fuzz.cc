// Feeds arbitrary bytes to the job-file reader as a file and checks every
// value against a plain reading of the line rules over the whole input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "job/job_file.h"

namespace {

struct ModelValue {
  std::string bytes;
  bool was_cut;
};

// The line rules, read straight off: a line ends at LF, at CR, or at CR LF.
ModelValue modelValue(std::string_view data, std::size_t& at) {
  const std::size_t start = at;
  while (at < data.size() && data[at] != '\n' && data[at] != '\r') ++at;
  const std::string_view line = data.substr(start, at - start);
  if (at < data.size()) {
    if (data[at] == '\r' && at + 1 < data.size() && data[at + 1] == '\n') ++at;
    ++at;
  }
  return {std::string(line.substr(0, 255)), line.size() > 255};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  mervane::FileHandle file(::memfd_create("job", MFD_CLOEXEC));
  if (::pwrite(static_cast<int>(file.native()), data, size, 0) !=
      static_cast<ssize_t>(size))
    std::abort();
  mervane::JobFileReader reader(file);
  // A UTF-8 byte-order mark at the start is not part of the first value.
  std::size_t at = input.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (int line = 0; line < 5; ++line) {
    const mervane::JobValue got = reader.readValue();
    const ModelValue want = modelValue(input, at);
    if (got.bytes.view() != want.bytes || got.was_cut != want.was_cut)
      std::abort();
  }
  return 0;
}
