// The progress line of a long run, on standard error where that is a
// terminal: the bytes searched, the total, the replacements so far and the
// time left, drawn again at most ten times a second and erased at the end.
// It is for the person watching alone: never in the run log, and nothing at
// all where standard error is not a terminal. The Reporter erases it before
// each line it writes, and the next update draws it again.
#ifndef MERVANE_REPORT_PROGRESS_LINE_H_
#define MERVANE_REPORT_PROGRESS_LINE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mervane {

class ProgressLine {
 public:
  // For `passes` reads of a target of `size` bytes; shown where `wanted`
  // and standard error is a terminal.
  ProgressLine(bool wanted, std::int64_t size, int passes);
  ~ProgressLine() { erase(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The next read of the target begins.
  void nextPass();
  // Where the current read has got to: cheap enough for every block.
  void update(std::int64_t searched, std::int64_t replacements) {
    if (!active_) return;
    searched_ = pass_base_ + searched;
    replacements_ = replacements;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_draw_) draw(now);
  }
  // Takes the line off the terminal, where it is drawn.
  void erase();
  // Whether it is drawn at all.
  bool shown() const { return active_; }

 private:
  void draw(std::chrono::steady_clock::time_point now);

  const bool active_;
  const std::int64_t size_;
  const std::int64_t total_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_draw_;
  bool begun_ = false;  // a read has begun
  std::int64_t pass_base_ = 0;
  std::int64_t searched_ = 0;
  std::int64_t replacements_ = 0;
  std::size_t drawn_ = 0;  // the length of the line on the terminal
};

}  // namespace mervane

#endif  // MERVANE_REPORT_PROGRESS_LINE_H_
