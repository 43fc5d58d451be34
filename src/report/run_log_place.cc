#include "report/run_log_place.h"

#include <string>
#include <string_view>
#include <utility>

#include "system/log_folder.h"

#ifndef MERVANE_RUN_LOG_IN_STATE_FOLDER
#error "the build says where the run log goes: MERVANE_RUN_LOG_IN_STATE_FOLDER"
#endif

namespace mervane {

namespace {

constexpr bool kStateFolderOnly = MERVANE_RUN_LOG_IN_STATE_FOLDER;

constexpr std::string_view kSetStateHome =
    "; set XDG_STATE_HOME to a folder of yours";

// The reason a place failed, in plain words.
std::string reasonOf(const LogPlace& place) {
  std::string home_reason;
  switch (place.unfit) {
    case Unfit::kNone:
      if (heldByAnother(place.error)) return "another run holds it";
      return std::string(systemErrorText(place.error.code));
    case Unfit::kHomeUnset:
      home_reason = "HOME is not set";
      break;
    case Unfit::kHomeRelative:
      home_reason = "HOME is not a full path";
      break;
    case Unfit::kHomeMissing:
      home_reason = "HOME does not exist";
      break;
    case Unfit::kHomeNotOwn:
      home_reason = "HOME is another user's";
      break;
    case Unfit::kFolderNotOwn:
      return "its folder is another user's";
    case Unfit::kFolderOpen:
      return "its folder is writable by others";
    case Unfit::kFolderLink:
      return "its folder is a link, not a folder of yours";
    case Unfit::kFifo:
      return "it is a FIFO, not a file";
    case Unfit::kSocket:
      return "it is a socket, not a file";
    case Unfit::kDevice:
      return "it is a device, not a file";
  }
  return home_reason + std::string(kSetStateHome);
}

// Says on standard error which log could not be placed and why, in one
// line -- the console's report stays as every I/O failure's is -- then ends
// the run with the report for `op` and `error`. `passed_over`, where not null,
// is the place tried first.
[[noreturn]] void failToPlace(IoOp op, const IoError& error,
                              const LogPlace& place,
                              const LogPlace* passed_over) {
  std::string line = "mervane: no run log";
  if (passed_over != nullptr)
    line +=
        " at " + passed_over->path + " (" + reasonOf(*passed_over) + "), nor";
  line += " at " + place.path + ": " + reasonOf(place) + "\r\n";
  // Best effort: the report on standard output is the one that counts.
  transferWrite(standardError(), line.data(), line.size(), kNoOffset);
  failIo(op, error);
}

// Whether a run refused the first place may use the state folder: where the
// system refuses this user, or others may write the folder. A log that
// another run holds, or a FIFO in its place, is refused here as it would be
// there.
bool sendsToStateFolder(const LogPlace& place) {
  return place.unfit == Unfit::kFolderOpen ||
         (place.unfit == Unfit::kNone && refusesThisUser(place.error));
}

}  // namespace

FileHandle openRunLogFile() {
  const std::string executable = ownExecutablePath(IoOp::kOwnPath);
  const std::string name = std::string(fileNameOf(executable)) + ".log";
  LogPlace first = kStateFolderOnly
                       ? openLogInStateFolder(name)
                       : openLogBesideExecutable(folderOf(executable), name);
  LogPlace second;
  const LogPlace* passed_over = nullptr;
  LogPlace* place = &first;
  if (!kStateFolderOnly && first.error && sendsToStateFolder(first)) {
    second = openLogInStateFolder(name);
    passed_over = &first;
    place = &second;
  }
  if (place->error) {
    // The report stays the first place's, as where there is no second.
    failToPlace(IoOp::kLogOpen, first.error, *place, passed_over);
  }
  // Locked before it is emptied: a second run must not wipe the log of a
  // first one. A lock on the null device would stop unrelated runs.
  if (!place->null_device) {
    place->error = tryLockExclusive(place->file);
    if (place->error)
      failToPlace(IoOp::kLogLock, place->error, *place, nullptr);
    place->error = tryTruncateToEmpty(place->file);
    if (place->error)
      failToPlace(IoOp::kLogTruncate, place->error, *place, nullptr);
  }
  return std::move(place->file);
}

}  // namespace mervane
