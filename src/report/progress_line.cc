#include "report/progress_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "system/platform.h"

namespace mervane {

namespace {

constexpr auto kInterval = std::chrono::milliseconds(100);
constexpr std::int64_t kMiB = std::int64_t{1} << 20;

}  // namespace

ProgressLine::ProgressLine(bool wanted, std::int64_t size, int passes)
    : active_(wanted && isTerminal(StandardStream::kError)),
      size_(size),
      total_(size * passes),
      // The clock is not read for a line that is never shown.
      start_(active_ ? std::chrono::steady_clock::now()
                     : std::chrono::steady_clock::time_point()),
      // A run shorter than this shows nothing.
      next_draw_(start_ + kInterval) {}

void ProgressLine::nextPass() {
  if (begun_) pass_base_ += size_;
  begun_ = true;
}

void ProgressLine::draw(std::chrono::steady_clock::time_point now) {
  next_draw_ = now + kInterval;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const std::int64_t searched = std::min(searched_, total_);
  const auto left_seconds = static_cast<long long>(
      searched > 0 ? elapsed * static_cast<double>(total_ - searched) /
                         static_cast<double>(searched)
                   : 0);
  // A carriage return first, and spaces over what is left of a longer line.
  char line[160];
  const int length = std::snprintf(
      line + 1, sizeof line - 1,
      "%lld of %lld MiB searched, %lld replacements, %lld:%02lld left",
      static_cast<long long>(searched / kMiB),
      static_cast<long long>(total_ / kMiB),
      static_cast<long long>(replacements_), left_seconds / 60,
      left_seconds % 60);
  if (length <= 0) return;
  line[0] = '\r';
  std::size_t used =
      std::min(sizeof line - 1, static_cast<std::size_t>(length));
  const std::size_t text = used;
  while (used < drawn_ && used + 1 < sizeof line) line[1 + used++] = ' ';
  drawn_ = text;
  // Best effort: the line is no part of the run's record.
  transferWrite(standardError(), line, used + 1, kNoOffset);
}

void ProgressLine::erase() {
  if (drawn_ == 0) return;
  char line[162];
  const std::size_t length = std::min(drawn_, sizeof line - 2);
  line[0] = '\r';
  std::memset(line + 1, ' ', length);
  line[length + 1] = '\r';
  transferWrite(standardError(), line, length + 2, kNoOffset);
  drawn_ = 0;
}

}  // namespace mervane
