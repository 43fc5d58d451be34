// The run log's folder: a log opened in a folder that is checked as it is
// opened, or why the place is unfit for it. One file per system implements
// it (log_folder_posix.cc, log_folder_win32.cc). Which place is tried first,
// and what follows a refusal, is run_log_place.h's to say.
#ifndef MERVANE_SYSTEM_LOG_FOLDER_H_
#define MERVANE_SYSTEM_LOG_FOLDER_H_

#include <string>
#include <string_view>

#include "system/io_failure.h"
#include "system/platform.h"

namespace mervane {

// Why a place is not fit for the run log, beyond a failure of the system's.
// The run log is written only in a folder that is the run's own, and only
// into a file: a place that others may change could make it overwrite what
// they choose.
enum class Unfit {
  kNone,
  kHomeUnset,      // no HOME
  kHomeEmpty,      // a HOME that is set to nothing
  kHomeRelative,   // a HOME that is not a full path
  kHomeMissing,    // a HOME that does not exist
  kHomeNotFolder,  // a HOME that names a file, not a folder
  kHomeNotOwn,     // a HOME that is another user's
  kFolderNotOwn,   // the log's folder, or the one it would be made in, is
                   // another user's
  kFolderOpen,     // others may write the log's folder
  kFolderLink,     // a link stands in the place of the log's folder
  kLinkNotOwn,     // a link on the way to the state folder is another user's
  kStateHomeStepBack,  // an XDG_STATE_HOME that steps back, with ".."
  kLink,      // a link in the log's place, to other than the null device
  kHardLink,  // the log has other names
  kNotOwn,    // the log is another user's
  kFifo,
  kSocket,
  kDevice,  // other than the null device, which stands for no log
};

// A run log opened, or why it could not be: the system's failure, or the
// place found unfit (then `error` is the report's cause for it).
struct LogPlace {
  FileHandle file;   // valid when opened
  std::string path;  // the log's full path, as far as it could be formed
  IoError error;
  Unfit unfit = Unfit::kNone;
  // The null device standing for the log (a link to it turns the log off),
  // which is shared by every process on the system: neither locked nor
  // emptied.
  bool null_device = false;
  // An XDG_STATE_HOME that was passed over, not being a full path.
  bool state_home_relative = false;
};

// Opens the run log `name` in `folder` (a folder path as folderOf() gives
// it), created if missing and not emptied. The folder must be the run's
// own or the system's (kFolderNotOwn), and one that no one else may write
// (kFolderOpen): there another user could have put anything in the log's
// place.
//
// On POSIX systems, in either place, the log's name is never followed as a
// link, save to the null device, which turns the log off and is then opened
// by its own name; the file opened must be a regular file of the run's own
// with no other name. It is created for the user alone, and one of the
// run's own that others may read is made so. One that a reader holds
// locked, as no run does, is replaced by a new one, which the reader never
// sees.
LogPlace openLogBesideExecutable(std::string_view folder,
                                 std::string_view name);

// Opens the run log `name` in the user's folder for a program's state:
// on Linux $XDG_STATE_HOME/mervane/ or ~/.local/state/mervane/, on Windows
// %LOCALAPPDATA%\Mervane\. The folders missing on the way are made for the
// user alone, whatever the umask, but never in a home or a folder of
// another user's; the program's own folder must be the user's alone (on
// Linux owned by the user and written by no one else; on Windows no link
// of another's). On Linux a link on the way is followed only where it is
// the user's own or root's, and an XDG_STATE_HOME that steps back with
// ".." is refused.
LogPlace openLogInStateFolder(std::string_view name);

// The null device open for writing, for a run that keeps no log at `path`.
LogPlace openLogOff(std::string path);

// Takes the run's lock on its open log without waiting, which only a
// writer can hold: on Linux an open file description's write lock, on
// Windows none beyond the open's own, which shares the log with readers
// alone. One held elsewhere is
// "Access denied", and heldByAnother().
IoError tryLockRunLog(const FileHandle& log);

}  // namespace mervane

#endif  // MERVANE_SYSTEM_LOG_FOLDER_H_
