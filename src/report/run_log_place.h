// Where the run log lives, and how it is readied. As a rule it lies beside
// the executable, named after it with ".log" added. Where this user may not
// write there (no permission, a read-only file system), or any user may (a
// folder open to all, where the log's name may already be another's), as
// for a program installed in a system folder, it goes to the user's state
// folder instead, under the same name. Any other failure beside the
// executable -- a log that another run holds, a FIFO in its place -- is
// reported as it is, since the state folder would refuse it the same way.
// A build for system packages puts the log in the state folder every time,
// so that no run writes beside the system's programs, and so does a program
// run from memory, which has no folder of its own.
//
// Beside the executable, a folder that is not the run's own or root's, or
// that others may write, and a log there of another user's, send the log
// to the state folder too: that is where such a user's runs keep theirs.
//
// Which folders are fit, and what may stand in the log's place, is
// system/log_folder.h's to check: the log is written only into a file of
// the run's own, in a folder that is the run's own; the null device in its
// place turns the log off. Nothing is locked or emptied before those checks
// pass. The log found is locked against a second run, with a lock that only
// a writer can hold, then emptied, so that a second run never wipes the log
// of a first one; the null device, which every process shares, is neither.
// A log that is the job file itself is neither emptied nor written: the run
// keeps no log, and says so. A target that is the run log is refused.
//
// Every failure to place the log is reported as any I/O failure is, with
// the first place's failure where there were two, and also on standard
// error, in one line that names the log (both, where there were two) and
// says why. So is a log left short at an end that another failure's report
// names.
//
// The choice is made here alone, so that a second executable built with the
// other setting differs from the program in this unit only.
#ifndef MERVANE_REPORT_RUN_LOG_PLACE_H_
#define MERVANE_REPORT_RUN_LOG_PLACE_H_

#include <string>
#include <string_view>

#include "system/io_failure.h"
#include "system/platform.h"

namespace mervane {

// The run log, open for writing.
struct RunLog {
  FileHandle file;
  std::string path;  // as standard error names it
  bool null_device = false;
};

// Opens the run log for writing, locked against a second run and then
// emptied. `job_file` is the job file's name, which the log must not be.
RunLog openRunLogFile(const std::string& job_file);

// Says on standard error that the log at `path` was left short by `error`.
// Allocates nothing.
void sayTheRunLogIsShort(const std::string& path, const IoError& error);

// Where `name` is the run log itself, says so on standard error, naming
// the file by its `role` ("target"), and ends the run with "Access denied"
// at `op`.
void refuseIfTheRunLog(const RunLog& log, const std::string& name,
                       std::string_view role, IoOp op);

}  // namespace mervane

#endif  // MERVANE_REPORT_RUN_LOG_PLACE_H_
