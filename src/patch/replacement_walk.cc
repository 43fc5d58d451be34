#include "patch/replacement_walk.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "patch/read_choice.h"
#include "system/fault_guard.h"
#include "system/mapping.h"
#include "system/run_end.h"

namespace mervane {

namespace {

constexpr std::size_t kAlign = 4096;

}  // namespace

ReplacementWalk::ReplacementWalk(const FileHandle& file, std::int64_t size,
                                 const PatchStrings& strings,
                                 const PatchRange& range,
                                 const ScanOptions& options,
                                 ProgressLine* progress)
    : file_(file),
      size_(size),
      strings_(strings),
      n_(strings.find.size()),
      max_(range.max),
      window_size_(static_cast<std::int64_t>(options.window_size)),
      block_size_(options.window_block_size),
      searcher_(strings.find, strings.find_fixed),
      progress_(progress),
      map_(options.store == StoreMethod::kMapped &&
           options.read != WindowRead::kCopied),
      weigh_(options.read == WindowRead::kChosen),
      piece_size_(static_cast<std::int64_t>(options.piece_size)) {
  assert(!strings.find.empty() &&
         strings.find.size() == strings.replace.size() &&
         strings.find.size() <= BoundedString::kMaxLength);
  assert(block_size_ >= 1 && window_size_ >= 1);
  bytes_end_ = std::min(size, range.to);
  last_ = bytes_end_ - static_cast<std::int64_t>(n_);
  pos_ = std::max<std::int64_t>(0, range.from);
  if (pos_ > last_ || max_ <= 0) {
    last_ = -1;
    return;
  }
  if (map_) holes_matter_ = mappedReadsFillHoles(file, IoOp::kTargetHoles);
}

void ReplacementWalk::viewFrom(std::int64_t start) {
  stopIfRequested();
  if (progress_ != nullptr) progress_->update(start, count_);
  const auto n = static_cast<std::int64_t>(n_);
  if (window_ && start == first_piece_end_ && start < window_end_) {
    // The window's first piece is searched: the rest of it through the
    // mapping still, or in copies where its page faults say they cost less.
    first_piece_end_ = -1;
    if (!ReadChoice::copiesForTheRest(faults_before_, false)) {
      view_end_ = window_end_;
      return;
    }
    copies_until_ = window_end_;
  }
  window_.reset();
  if (map_ && start >= copies_until_) {
    const std::int64_t end =
        std::min(last_ + 1, start - start % window_size_ + window_size_);
    const std::int64_t bytes_end = std::min(bytes_end_, end + n - 1);
    const std::int64_t hole =
        holes_matter_ ? nextHole(file_, start, IoOp::kTargetHoles) : bytes_end;
    if (hole >= bytes_end) {
      if (weigh_) faults_before_ = pageFaultsSoFar();
      window_.emplace(file_, start, bytes_end, MappedWindow::Access::kRead);
      if (window_->mapped()) {
        view_ = window_->bytes();
        base_ = window_->offset();
        held_ = window_->length();
        window_end_ = end;
        first_piece_end_ = weigh_ ? std::min(end, start + piece_size_) : -1;
        view_end_ = weigh_ ? first_piece_end_ : end;
        return;
      }
      window_.reset();
      map_ = false;
    }
  }
  if (copy_ == nullptr) {
    storage_ = std::make_unique_for_overwrite<char[]>(
        kAlign + block_size_ + BoundedString::kMaxLength);
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
    copy_ = storage_.get() + (kAlign - address % kAlign) % kAlign;
  }
  const auto block = static_cast<std::int64_t>(block_size_);
  // Blocks end on multiples of their size, so that reads start on page
  // edges, which the kernel copies faster.
  view_end_ = std::min(last_ + 1, start - start % block + block);
  base_ = start;
  held_ =
      static_cast<std::size_t>(std::min(bytes_end_, view_end_ + n - 1) - start);
  readExactlyAt(file_, copy_, held_, start, IoOp::kTargetRead);
  view_ = copy_;
}

bool ReplacementWalk::composedMatch(std::int64_t at) {
  const std::int64_t overlay_end = overlay_end_;
  for (std::size_t i = 0; i < n_; ++i) {
    const std::int64_t byte = at + static_cast<std::int64_t>(i);
    candidate_[i] = byte < overlay_end ? overlay_[byte - overlay_from_]
                                       : view_[byte - base_];
  }
  const std::string_view fixed = strings_.find_fixed;
  for (std::size_t i = 0; i < n_; ++i)
    if ((fixed.empty() || fixed[i] != '\0') &&
        candidate_[i] != strings_.find[i])
      return false;
  return true;
}

void ReplacementWalk::take(std::int64_t at, const char* bytes) {
  std::memcpy(before_, bytes, n_);
  faultFence();
  const std::string_view fixed = strings_.replace_fixed;
  for (std::size_t i = 0; i < n_; ++i)
    overlay_[i] =
        fixed.empty() || fixed[i] != '\0' ? strings_.replace[i] : before_[i];
  offset_ = at;
  overlay_from_ = at;
  overlay_end_ = at + static_cast<std::int64_t>(n_);
  pos_ = at + 1;
  count_ = count_ + 1;
  faultFence();
}

void ReplacementWalk::afterFault() {
  if (fileSize(file_, IoOp::kTargetSize) < size_)
    failIo(IoOp::kTargetRead, {Cause::kReadPastEnd, 0});
  map_ = false;
  window_.reset();
  view_end_ = 0;
}

// The fault return point is set here: from it on, this frame holds only
// plain values (system/fault_guard.h); the window is a member.
bool ReplacementWalk::next() {
  if (last_ < 0 || count_ >= max_) return false;
  if (MERVANE_SET_FAULT_RETURN_POINT() != 0) afterFault();
  for (;;) {
    const std::int64_t at = pos_;
    if (at > last_) return false;
    if (at >= view_end_ || at < base_) {
      viewFrom(at);
      continue;
    }
    if (at < overlay_end_) {
      // Within the last replacement's reach: its bytes count, not the
      // file's.
      if (composedMatch(at)) {
        take(at, candidate_);
        return true;
      }
      pos_ = at + 1;
      faultFence();
      continue;
    }
    // Every match found in these bytes starts before view_end_: they end
    // n - 1 bytes past it.
    const std::size_t searched =
        std::min(held_, static_cast<std::size_t>(view_end_ - base_) + n_ - 1);
    const std::size_t found =
        searcher_.find(view_, searched, static_cast<std::size_t>(at - base_));
    if (found == ByteSearcher::kNotFound) {
      pos_ = view_end_;
      faultFence();
      continue;
    }
    take(base_ + static_cast<std::int64_t>(found), view_ + found);
    return true;
  }
}

}  // namespace mervane
