// Where the run log lives, and how it is readied. As a rule it lies beside
// the executable, named after it with ".log" added. Where this user may not
// write there (no permission, a read-only file system), or any user may (a
// folder open to all, where the log's name may already be another's), as
// for a program installed in a system folder, it goes to the user's state
// folder instead, under the same name. Any other failure beside the
// executable -- a log that another run holds, a FIFO in its place -- is
// reported as it is, since the state folder would refuse it the same way.
// A build for system packages puts the log in the state folder every time,
// so that no run writes beside the system's programs.
//
// Which folders are fit, and what may stand in the log's place, is
// system/log_folder.h's to check: the log is written only into a file, in a
// folder that is the run's own; the null device in its place turns the log
// off. The log found is locked against a second run, then emptied, so that
// a second run never wipes the log of a first one; the null device, which
// every process shares, is neither.
//
// Every failure to place the log is reported as any I/O failure is, with
// the first place's failure where there were two, and also on standard
// error, in one line that names the log (both, where there were two) and
// says why.
//
// The choice is made here alone, so that a second executable built with the
// other setting differs from the program in this unit only.
#ifndef MERVANE_REPORT_RUN_LOG_PLACE_H_
#define MERVANE_REPORT_RUN_LOG_PLACE_H_

#include "system/platform.h"

namespace mervane {

// Opens the run log for writing, locked against a second run and then
// emptied.
FileHandle openRunLogFile();

}  // namespace mervane

#endif  // MERVANE_REPORT_RUN_LOG_PLACE_H_
