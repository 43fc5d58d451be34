#include "report/reporter.h"

#include <cstring>

#include "report/messages.h"
#include "report/run_log_place.h"

namespace mervane {

namespace {

Reporter* g_active = nullptr;

}  // namespace

Reporter Reporter::openRunLog(const std::string& job_file) {
  return Reporter(standardOutput(), openRunLogFile(job_file));
}

Reporter::Reporter(const FileHandle& console, RunLog log)
    : console_(console),
      log_(std::move(log)),
      log_buffer_(std::make_unique_for_overwrite<char[]>(kLogBufferSize)) {
  g_active = this;
  setRunLogWriteOut(&Reporter::writeOutActiveLog);
}

Reporter::~Reporter() {
  if (g_active != this) return;
  g_active = nullptr;
  setRunLogWriteOut(nullptr);
}

void Reporter::writeLine(const BoundedString& text) {
  emitLine(text);
  stopIfRequested();
}

void Reporter::writePatchLine(std::int64_t offset) {
  char line[kPatchLineMaxLength + 2];
  emitLine(line, static_cast<std::size_t>(formatPatchLine(offset, line) - line),
           sizeof line);
  stopIfRequested();
}

void Reporter::writeDryRunLine(std::int64_t offset) {
  char line[kPatchLineMaxLength + 2];
  emitLine(line,
           static_cast<std::size_t>(formatDryRunLine(offset, line) - line),
           sizeof line);
  stopIfRequested();
}

void Reporter::emitLine(const BoundedString& text) {
  char line[BoundedString::kMaxLength + 2];
  std::memcpy(line, text.data(), text.size());
  emitLine(line, text.size(), text.size() + 2);
}

void Reporter::emitLine(char* line, std::size_t length, std::size_t room) {
  line[length] = '\r';
  line[length + 1] = '\n';
  length += 2;
  if (progress_ != nullptr) progress_->erase();
  // One write, so that a kill leaves the console a whole number of lines.
  writeAll(console_, line, length, IoOp::kConsoleWrite);

  if (log_used_ + room <= kLogBufferSize) {
    // Bytes copied past the line are overwritten by the next one, or never
    // written out.
    std::memcpy(log_buffer_.get() + log_used_, line, room);
  } else {
    if (log_used_ + length > kLogBufferSize) flushLog();
    std::memcpy(log_buffer_.get() + log_used_, line, length);
  }
  log_used_ += length;
}

void Reporter::flushLog() {
  writeAll(log_.file, log_buffer_.get(), log_used_, IoOp::kLogWrite);
  log_used_ = 0;
}

void Reporter::refuseTheRunLogAs(const BoundedString& name,
                                 std::string_view role, IoOp op) const {
  refuseIfTheRunLog(log_, std::string(name.view()), role, op);
}

void Reporter::writeOutActiveLog() {
  Reporter* const active = g_active;
  if (active == nullptr || active->log_used_ == 0) return;
  const Transferred moved =
      transferWrite(active->log_.file, active->log_buffer_.get(),
                    active->log_used_, kNoOffset);
  active->log_used_ = 0;
  // The report names another cause: the log's own is told apart.
  if (moved.error) sayTheRunLogIsShort(active->log_.path, moved.error);
}

void Reporter::finish(const BoundedString& text, int status) {
  // The held lines go out before the last line shows, so that a console
  // that shows it belongs to a run whose log was written: only a failure to
  // write the last line itself to the log can still follow it.
  flushLog();
  emitLine(text);
  flushLog();
  log_.file.close(IoOp::kLogClose);
  exitProcess(status);
}

}  // namespace mervane
