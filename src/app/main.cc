// The run sequence: banner, job file, job stage, patch stage, "Done!". Every
// early end leaves through Reporter::finish() or failIo() and never returns.
#include <string>

#include "job/job_stage.h"
#include "patch/patch_scan.h"
#include "report/messages.h"
#include "report/reporter.h"
#include "system/platform.h"
#include "system/run_end.h"

int main(int argc, char** argv) {
  using namespace mervane;
  prepareProcess();
  catchStopSignals();

  const std::string job_arg =
      firstArgument(argc, argv).value_or(std::string(kDefaultJobFile));
  Reporter reporter = Reporter::openRunLog(job_arg);
  for (std::string_view line : kBanner) reporter.writeLine(line);

  const BoundedString job_file_name(job_arg);
  announceFile(reporter, job_file_name,
               job_arg.size() > BoundedString::kMaxLength);

  const PatchJob job = runJobStage(reporter, job_file_name);
  runPatchStage(job, reporter);
  reporter.finish(kDone, kExitDone);
}
