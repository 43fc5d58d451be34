// The run sequence: the command line, banner, job file, job stage, patch
// stage, "Done!"; or, for --undo, the banner, the journal and the undo. Every
// early end leaves through Reporter::finish() or failIo() and never returns.
#include <string>
#include <vector>

#include "job/command_line.h"
#include "job/job_stage.h"
#include "patch/journal.h"
#include "patch/patch_scan.h"
#include "report/messages.h"
#include "report/reporter.h"
#include "system/platform.h"
#include "system/run_end.h"

namespace {

// Writes `text` on standard output and ends with `status`, before anything
// else is opened: no banner, no run log.
[[noreturn]] void answerAndEnd(const std::string& text, int status) {
  using namespace mervane;
  writeAll(standardOutput(), text.data(), text.size(), IoOp::kConsoleWrite);
  exitProcess(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mervane;
  prepareProcess();
  catchStopSignals();

  const std::vector<std::string> arguments = commandArguments(argc, argv);
  const CommandLine command_line = parseCommandLine(arguments);
  if (!command_line.refusal.empty())
    answerAndEnd(command_line.refusal + "\r\n", kExitRefused);
  const RunOptions& options = command_line.options;
  if (options.help) answerAndEnd(usageText(), kExitDone);
  if (options.version) answerAndEnd(versionText(), kExitDone);

  const std::string job_arg =
      options.job_file.value_or(std::string(kDefaultJobFile));
  // The run log must not be the file the run reads: an undo's journal, or
  // else the job file.
  Reporter reporter =
      Reporter::openRunLog(options.undo ? *options.undo : job_arg);
  for (std::string_view line : kBanner) reporter.writeLine(line);

  if (options.undo) {
    const BoundedString journal_name(*options.undo);
    announceFile(reporter, journal_name,
                 options.undo->size() > BoundedString::kMaxLength);
    runUndo(reporter, journal_name);
    reporter.finish(kDone, kExitDone);
  }

  const BoundedString job_file_name(job_arg);
  announceFile(reporter, job_file_name,
               job_arg.size() > BoundedString::kMaxLength);

  const PatchJob job =
      runJobStage(reporter, job_file_name,
                  options.hex ? StringSyntax::kHex : StringSyntax::kBytes);
  runPatchStage(job, reporter, options.patch);
  reporter.finish(kDone, kExitDone);
}
