#include "patch/replacement_walk.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "system/run_end.h"

namespace mervane {

namespace {

constexpr std::size_t kAlign = 4096;

}  // namespace

ReplacementWalk::ReplacementWalk(const FileHandle& file, std::int64_t size,
                                 const PatchStrings& strings,
                                 const PatchRange& range,
                                 std::size_t block_size, ProgressLine* progress)
    : file_(file),
      replace_(strings.replace),
      replace_fixed_(strings.replace_fixed),
      n_(strings.find.size()),
      max_(range.max),
      block_size_(block_size),
      searcher_(strings.find, strings.find_fixed),
      progress_(progress) {
  assert(!strings.find.empty() &&
         strings.find.size() == strings.replace.size() &&
         strings.find.size() <= BoundedString::kMaxLength && block_size >= 1);
  bytes_end_ = std::min(size, range.to);
  last_ = bytes_end_ - static_cast<std::int64_t>(n_);
  const std::int64_t first = std::max<std::int64_t>(0, range.from);
  if (first > last_ || max_ <= 0) {
    last_ = -1;
    return;
  }
  storage_ = std::make_unique_for_overwrite<char[]>(kAlign + block_size +
                                                    BoundedString::kMaxLength);
  const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
  bytes_ = storage_.get() + (kAlign - address % kAlign) % kAlign;
  readBlock(first);
}

void ReplacementWalk::readBlock(std::int64_t start) {
  stopIfRequested();
  if (progress_ != nullptr) progress_->update(start, count_);
  // What the last block holds from `start` on: the bytes its replacements
  // left there, which the file does not have.
  char carried[BoundedString::kMaxLength];
  std::size_t carry = 0;
  if (held_ != 0 && start < base_ + static_cast<std::int64_t>(held_)) {
    const auto skip = static_cast<std::size_t>(start - base_);
    carry = held_ - skip;
    std::memcpy(carried, bytes_ + skip, carry);
  }
  const auto block = static_cast<std::int64_t>(block_size_);
  // Blocks end on multiples of their size, so that reads start on page
  // edges, which the kernel copies faster.
  block_end_ = std::min(last_ + 1, start - start % block + block);
  base_ = start;
  held_ = static_cast<std::size_t>(
      std::min(bytes_end_, block_end_ + static_cast<std::int64_t>(n_) - 1) -
      start);
  readExactlyAt(file_, bytes_, held_, start, IoOp::kTargetRead);
  std::memcpy(bytes_, carried, carry);
  at_ = 0;
}

bool ReplacementWalk::next() {
  if (last_ < 0 || count_ >= max_) return false;
  std::size_t from = 0;
  if (current_) {
    if (replace_fixed_.empty()) {
      std::memcpy(bytes_ + at_, replace_.data(), n_);
    } else {
      for (std::size_t i = 0; i < n_; ++i)
        if (replace_fixed_[i] != '\0') bytes_[at_ + i] = replace_[i];
    }
    from = at_ + 1;
    current_ = false;
  }
  for (;;) {
    const std::size_t found = searcher_.find(bytes_, held_, from);
    // Every match found in the bytes held starts before block_end_: they
    // end n - 1 bytes past it.
    if (found != ByteSearcher::kNotFound) {
      at_ = found;
      current_ = true;
      ++count_;
      std::memcpy(before_, bytes_ + at_, n_);
      return true;
    }
    if (block_end_ > last_) return false;
    readBlock(block_end_);
    from = 0;
  }
}

}  // namespace mervane
