// Where the run log lives. As a rule it lies beside the executable, named
// after it with ".log" added. Where this user may not write there (no
// permission, a read-only file system), or any user may (a folder open to
// all, where the log's name may already be another's), as for a program
// installed in a system folder, it goes to the user's state folder instead,
// under the executable's file name and ".log". A build for system packages
// puts it in the state folder every time, so that no run writes beside the
// system's programs.
//
// The log is written only into a file, in a folder that is the run's own;
// a FIFO, socket or device in its place is refused, the null device aside,
// which turns the log off. Every failure to place the log is reported as
// any I/O failure is, and also on standard error, in one line that names
// the log and says why.
//
// The choice is made here alone, so that a second executable built with the
// other setting differs from the program in this unit only.
#ifndef MERVANE_REPORT_RUN_LOG_PLACE_H_
#define MERVANE_REPORT_RUN_LOG_PLACE_H_

#include "system/platform.h"

namespace mervane {

// Opens the run log for writing, locked against a second run and then
// emptied (a device standing for it is neither). When neither place can be
// used, the report is the first place's failure.
FileHandle openRunLogFile();

}  // namespace mervane

#endif  // MERVANE_REPORT_RUN_LOG_PLACE_H_
