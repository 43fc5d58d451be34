// Runs the scan on arbitrary targets and checks the bytes and patch
// lines against the per-offset model. The first bytes of the input choose
// the needle length, the block size, the search method and the ways of
// reading a window and of storing; the second byte's top bit makes each `?`
// of the find and replace strings a wildcard.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/per_offset_model.h"
#include "patch/byte_search.h"
#include "patch/patch_scan.h"
#include "report/messages.h"
#include "report/reporter.h"

namespace {

mervane::FileHandle memoryFile(const char* data, std::size_t size) {
  mervane::FileHandle file(::memfd_create("scan", MFD_CLOEXEC));
  if (::pwrite(static_cast<int>(file.native()), data, size, 0) !=
      static_cast<ssize_t>(size))
    std::abort();
  return file;
}

std::string contentOf(const mervane::FileHandle& file) {
  std::string s(static_cast<std::size_t>(
                    ::lseek(static_cast<int>(file.native()), 0, SEEK_END)),
                '\0');
  if (::pread(static_cast<int>(file.native()), s.data(), s.size(), 0) !=
      static_cast<ssize_t>(s.size()))
    std::abort();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using mervane::ByteSearcher;
  if (size < 3) return 0;
  // Short needles mostly, so that matches happen; now and then a long one.
  const std::size_t n =
      data[0] >= 250 ? 255 - (data[0] - 250) * 20 : 1 + data[0] % 40;
  const std::size_t block = 1 + (data[1] * 131u) % 5000;
  const char* rest = reinterpret_cast<const char*>(data) + 3;
  const std::size_t rest_size = size - 3;
  if (rest_size < 2 * n) return 0;
  const std::string find_text(rest, n), replace_text(rest + n, n);
  const std::string target(rest + 2 * n, rest_size - 2 * n);
  const mervane_test::WildcardString find =
      (data[1] & 0x80) != 0
          ? mervane_test::wildcardString(find_text)
          : mervane_test::WildcardString{find_text, std::string(n, '\xFF')};
  const mervane_test::WildcardString replace =
      (data[1] & 0x80) != 0
          ? mervane_test::wildcardString(replace_text)
          : mervane_test::WildcardString{replace_text, std::string(n, '\xFF')};
  // A find string of wildcards alone is refused before any scan.
  if (find.fixed.find('\xFF') == std::string::npos) return 0;
  const auto maskOf = [](const mervane_test::WildcardString& s) {
    return s.fixed.find('\0') == std::string::npos ? std::string_view()
                                                   : std::string_view(s.fixed);
  };
  const std::vector<ByteSearcher::Kernel> kernels =
      ByteSearcher::kernelsFor(n, !maskOf(find).empty());
  const ByteSearcher::Kernel kernel = kernels[(data[2] / 2) % kernels.size()];

  mervane::FileHandle file = memoryFile(target.data(), target.size());
  mervane::FileHandle console = memoryFile("", 0);
  mervane::Reporter reporter(console, memoryFile("", 0));
  // The third byte's lowest bit picks the way of storing, the second's the
  // way of reading a window.
  const mervane::ScanOptions options = {
      .store = data[2] % 2 ? mervane::StoreMethod::kMapped
                           : mervane::StoreMethod::kPositioned,
      .block_size = block,
      .kernel = kernel,
      .read = static_cast<mervane::WindowRead>(data[1] % 3),
      .window_block_size = block};
  mervane::patchOpenTarget(
      file, static_cast<std::int64_t>(target.size()),
      {find.bytes, replace.bytes, maskOf(find), maskOf(replace)}, reporter,
      options);

  const mervane_test::PerOffsetResult want =
      mervane_test::perOffsetPatch(target, find, replace);
  std::string want_console;
  for (std::int64_t offset : want.offsets)
    want_console += std::string(mervane::patchLine(offset).view()) + "\r\n";
  if (contentOf(file) != want.bytes || contentOf(console) != want_console)
    std::abort();
  return 0;
}
