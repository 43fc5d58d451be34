#include "patch/journal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "job/job_stage.h"
#include "patch/replacement_walk.h"
#include "report/messages.h"
#include "system/run_end.h"

namespace mervane {

namespace {

constexpr std::string_view kTag = "MRVJRNL1";
constexpr std::size_t kCountAt = 16;
constexpr std::size_t kFixedHeader = 26;  // up to the target's name
constexpr std::uint64_t kCountNotWritten = ~std::uint64_t{0};
// Journal bytes written, or read, at one go.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

void putNumber(char* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    at[i] = static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
}

std::uint64_t number(const char* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(at[i]);
  return value;
}

// A journal's header as read, with the bytes a replacement writes.
struct Header {
  std::int64_t target_size = 0;
  std::uint64_t count = 0;
  std::size_t n = 0;
  BoundedString target_name;
  BoundedString find;
  BoundedString replace;
  BoundedString written;   // 1 for each byte of a replacement the run writes
  std::size_t length = 0;  // of the header in the file

  std::size_t entrySize() const { return 8 + n; }
  // The bytes the run wrote where `before` was.
  void afterOf(const char* before, char* after) const {
    for (std::size_t i = 0; i < n; ++i)
      after[i] = written.data()[i] != 0 ? replace.data()[i] : before[i];
  }
};

// Writes a journal in blocks of kBlockSize.
class JournalWriter {
 public:
  explicit JournalWriter(FileHandle file)
      : file_(std::move(file)),
        buffer_(std::make_unique_for_overwrite<char[]>(kBlockSize)) {}

  void add(std::string_view bytes) {
    if (used_ + bytes.size() > kBlockSize) flush();
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  void addNumber(std::uint64_t value) {
    char bytes[8];
    putNumber(bytes, value);
    add({bytes, 8});
  }
  void flush() {
    writeAll(file_, buffer_.get(), used_, IoOp::kJournalWrite);
    used_ = 0;
  }
  // Writes the count into the header, flushes the journal to storage and
  // closes it; then its folder, which holds its name.
  void finish(std::uint64_t count, const std::string& path) {
    flush();
    char bytes[8];
    putNumber(bytes, count);
    const Transferred moved = transferWrite(file_, bytes, 8, kCountAt);
    if (moved.error) failIo(IoOp::kJournalWrite, moved.error);
    syncToStorage(file_, IoOp::kJournalSync);
    file_.close(IoOp::kJournalClose);
    syncFolderOf(path, IoOp::kJournalSync);
  }

 private:
  FileHandle file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// Reads and checks the journal's header and the order of its entries,
// ending the run where it is not a whole journal.
Header readHeader(const FileHandle& journal, Reporter& reporter) {
  const std::int64_t size = fileSize(journal, IoOp::kJournalSize);
  char fixed[kFixedHeader];
  const auto held =
      static_cast<std::size_t>(std::min<std::int64_t>(size, kFixedHeader));
  if (held < kTag.size()) reporter.finish(kNotAJournal, kExitRefused);
  readExactlyAt(journal, fixed, held, 0, IoOp::kJournalRead);
  if (std::string_view(fixed, kTag.size()) != kTag)
    reporter.finish(kNotAJournal, kExitRefused);
  if (held < kFixedHeader) reporter.finish(kJournalCutShort, kExitRefused);
  if (fixed[24] == 0) reporter.finish(kJournalDamaged, kExitRefused);
  Header header;
  header.target_size = static_cast<std::int64_t>(number(fixed + 8));
  header.count = number(fixed + kCountAt);
  header.n = static_cast<unsigned char>(fixed[24]);
  const auto name_length = static_cast<unsigned char>(fixed[25]);
  header.length = kFixedHeader + name_length + 3 * header.n;
  if (header.count == kCountNotWritten ||
      size < static_cast<std::int64_t>(header.length))
    reporter.finish(kJournalCutShort, kExitRefused);
  char rest[BoundedString::kMaxLength * 4];
  readExactlyAt(journal, rest, header.length - kFixedHeader, kFixedHeader,
                IoOp::kJournalRead);
  const std::size_t n = header.n;
  header.target_name = BoundedString(std::string_view(rest, name_length));
  header.find = BoundedString(std::string_view(rest + name_length, n));
  header.replace = BoundedString(std::string_view(rest + name_length + n, n));
  header.written =
      BoundedString(std::string_view(rest + name_length + 2 * n, n));
  // A run over a target shorter than its strings patched nothing: its
  // journal holds no entry, and is whole.
  if (header.count > 0 && header.target_size < static_cast<std::int64_t>(n))
    reporter.finish(kJournalDamaged, kExitRefused);
  // Compared as quotients, so that no count can overflow the product.
  const auto entries_bytes = static_cast<std::uint64_t>(size) - header.length;
  if (entries_bytes / header.entrySize() < header.count)
    reporter.finish(kJournalCutShort, kExitRefused);
  if (entries_bytes != header.count * header.entrySize())
    reporter.finish(kJournalDamaged, kExitRefused);
  return header;
}

// Reads the journal's entries in blocks, from the newest back to the oldest.
class EntriesBackwards {
 public:
  EntriesBackwards(const FileHandle& journal, const Header& header)
      : journal_(journal),
        header_(header),
        per_block_(std::max<std::size_t>(1, kBlockSize / header.entrySize())),
        buffer_(std::make_unique_for_overwrite<char[]>(per_block_ *
                                                       header.entrySize())),
        next_(header.count),
        block_first_(header.count) {}

  // The next older entry, or nullptr when none is left.
  const char* next() {
    if (next_ == 0) return nullptr;
    if (next_ == block_first_) {
      block_first_ = next_ >= per_block_ ? next_ - per_block_ : 0;
      const std::size_t entry = header_.entrySize();
      readExactlyAt(
          journal_, buffer_.get(), (next_ - block_first_) * entry,
          static_cast<std::int64_t>(header_.length + block_first_ * entry),
          IoOp::kJournalRead);
    }
    --next_;
    return buffer_.get() + (next_ - block_first_) * header_.entrySize();
  }

 private:
  const FileHandle& journal_;
  const Header& header_;
  const std::size_t per_block_;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t next_;
  std::uint64_t block_first_;  // the first entry the buffer holds
};

// The entries from the newest back, with the n - 1 older ones after the
// current one at hand: those that may overlap it.
class EntriesAhead {
 public:
  EntriesAhead(EntriesBackwards& entries, const Header& header)
      : entries_(entries),
        entry_size_(header.entrySize()),
        capacity_(header.n),
        ring_(std::make_unique_for_overwrite<char[]>(capacity_ * entry_size_)) {
    fill();
  }

  // The current entry, or nullptr when none is left.
  const char* current() const { return held_ == 0 ? nullptr : at(0); }
  // The entry `older` places older than the current one, or nullptr.
  const char* older(std::size_t older) const {
    return older < held_ ? at(older) : nullptr;
  }
  void pop() {
    first_ = (first_ + 1) % capacity_;
    --held_;
    fill();
  }

 private:
  const char* at(std::size_t i) const {
    return ring_.get() + (first_ + i) % capacity_ * entry_size_;
  }
  void fill() {
    while (held_ < capacity_) {
      const char* const entry = entries_.next();
      if (entry == nullptr) return;
      std::memcpy(ring_.get() + (first_ + held_) % capacity_ * entry_size_,
                  entry, entry_size_);
      ++held_;
    }
  }

  EntriesBackwards& entries_;
  const std::size_t entry_size_;
  const std::size_t capacity_;
  std::unique_ptr<char[]> ring_;
  std::size_t first_ = 0;
  std::size_t held_ = 0;
};

// Whether `now`, the bytes at the current entry's offset, are what they
// were before a run that never made it: before the replacements just older
// than it that overlap it, if the run stopped before those too. Each of
// those older ones, not made, leaves its own bytes before it where it
// overlaps the current one.
bool neverMade(const char* now, const EntriesAhead& ahead,
               const Header& header) {
  const std::size_t n = header.n;
  const char* const entry = ahead.current();
  const auto offset = static_cast<std::int64_t>(number(entry));
  char unmade[BoundedString::kMaxLength];
  std::memcpy(unmade, entry + 8, n);
  if (std::memcmp(now, unmade, n) == 0) return true;
  for (std::size_t i = 1; const char* older = ahead.older(i); ++i) {
    const auto at = static_cast<std::int64_t>(number(older));
    if (at + static_cast<std::int64_t>(n) <= offset) break;
    const auto overlap =
        static_cast<std::size_t>(at + static_cast<std::int64_t>(n) - offset);
    std::memcpy(unmade, older + 8 + (n - overlap), overlap);
    if (std::memcmp(now, unmade, n) == 0) return true;
  }
  return false;
}

// Ends the run where the entries are not in the order a run makes them,
// within a file of the header's size.
void checkEntries(const FileHandle& journal, const Header& header,
                  Reporter& reporter) {
  EntriesBackwards entries(journal, header);
  const std::int64_t last =
      header.target_size - static_cast<std::int64_t>(header.n);
  std::int64_t newer = last + 1;
  while (const char* entry = entries.next()) {
    const auto offset = static_cast<std::int64_t>(number(entry));
    if (offset < 0 || offset >= newer)
      reporter.finish(kJournalDamaged, kExitRefused);
    newer = offset;
  }
}

}  // namespace

std::int64_t writeJournal(const std::string& path, const PatchJob& job,
                          const FileHandle& target, std::int64_t size,
                          const PatchRange& range, Reporter& reporter,
                          ProgressLine* progress) {
  OpenAttempt opened = tryOpenFile(path, OpenMode::kCreateNew);
  if (alreadyExists(opened.error))
    reporter.finish(kJournalExists, kExitRefused);
  if (opened.error) failIo(IoOp::kJournalCreate, opened.error);
  JournalWriter journal(std::move(opened.file));
  const PatchStrings strings = {job.find_bytes.view(), job.replace_bytes.view(),
                                job.find_fixed.view(),
                                job.replace_fixed.view()};
  const std::string_view find = strings.find;
  const std::string_view replace = strings.replace;
  const std::string_view name = job.target_name.view();
  journal.add(kTag);
  journal.addNumber(static_cast<std::uint64_t>(size));
  journal.addNumber(kCountNotWritten);
  const char lengths[2] = {static_cast<char>(find.size()),
                           static_cast<char>(name.size())};
  journal.add({lengths, 2});
  journal.add(name);
  journal.add(find);
  journal.add(replace);
  // The bytes the run writes: all but the replace string's wildcards.
  std::string written(find.size(), '\1');
  for (std::size_t i = 0; i < strings.replace_fixed.size(); ++i)
    if (strings.replace_fixed[i] == '\0') written[i] = '\0';
  journal.add(written);
  ReplacementWalk walk(target, size, strings, range, {}, progress);
  while (walk.next()) {
    journal.addNumber(static_cast<std::uint64_t>(walk.offset()));
    journal.add(walk.before());
  }
  journal.finish(static_cast<std::uint64_t>(walk.count()), path);
  return walk.count();
}

void runUndo(Reporter& reporter, const BoundedString& journal_name) {
  FileHandle journal = openFile(std::string(journal_name.view()),
                                OpenMode::kReadExisting, IoOp::kJournalOpen);
  // The journal names the file the undo writes: one that another user may
  // have written could point it at any file of this user's.
  if (othersMayWrite(journal, IoOp::kJournalSize))
    reporter.finish(kJournalNotOwn, kExitRefused);
  const Header header = readHeader(journal, reporter);
  checkEntries(journal, header, reporter);

  announceFile(reporter, header.target_name, false);
  FileHandle target = openFile(std::string(header.target_name.view()),
                               OpenMode::kReadWriteExisting, IoOp::kTargetOpen);
  lockExclusive(target, IoOp::kTargetLock);
  if (fileSize(target, IoOp::kTargetSize) != header.target_size)
    reporter.finish(kJournalOtherSize, kExitRefused);

  const std::size_t n = header.n;
  bool wrote = false;
  // Whether a replacement the run made has been found: a run writes in
  // order, so every older one was made too.
  bool reached_the_run = false;
  EntriesBackwards entries(journal, header);
  EntriesAhead ahead(entries, header);
  while (const char* entry = ahead.current()) {
    const auto offset = static_cast<std::int64_t>(number(entry));
    const char* const before = entry + 8;
    char after[BoundedString::kMaxLength];
    char now[BoundedString::kMaxLength];
    header.afterOf(before, after);
    readExactlyAt(target, now, n, offset, IoOp::kTargetRead);
    if (std::memcmp(now, after, n) == 0) {
      const Transferred moved = transferWrite(target, before, n, offset);
      if (moved.error) failIo(IoOp::kTargetWrite, moved.error);
      wrote = true;
      reached_the_run = true;
      reporter.writeLine(restoredLine(offset));
    } else if (!reached_the_run && neverMade(now, ahead, header)) {
      reporter.writeLine(notPatchedLine(offset));
    } else {
      reporter.writeLine(skippedLine(offset));
    }
    ahead.pop();
  }
  if (wrote) syncToStorage(target, IoOp::kTargetSync);
  target.close(IoOp::kTargetClose);
  journal.close(IoOp::kJournalClose);
}

}  // namespace mervane
