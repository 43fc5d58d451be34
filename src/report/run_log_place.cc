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

// What a user whose home gives no state folder can do about it.
std::string_view setStateHome(const LogPlace& place) {
  return place.state_home_relative
             ? ", and XDG_STATE_HOME is not a full path"
             : "; set XDG_STATE_HOME to a folder of yours";
}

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
    case Unfit::kHomeEmpty:
      home_reason = "HOME is empty";
      break;
    case Unfit::kHomeRelative:
      home_reason = "HOME is not a full path";
      break;
    case Unfit::kHomeMissing:
      home_reason = "HOME does not exist";
      break;
    case Unfit::kHomeNotFolder:
      home_reason = "HOME does not exist as a folder";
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
    case Unfit::kLinkNotOwn:
      return "a link on the way to it is another user's";
    case Unfit::kStateHomeStepBack:
      return "XDG_STATE_HOME steps back with \"..\"";
    case Unfit::kLink:
      return "it is a link, not a file";
    case Unfit::kHardLink:
      return "it has other names (hard links)";
    case Unfit::kNotOwn:
      return "it is another user's";
    case Unfit::kFifo:
      return "it is a FIFO, not a file";
    case Unfit::kSocket:
      return "it is a socket, not a file";
    case Unfit::kDevice:
      return "it is a device, not a file";
  }
  return home_reason + std::string(setStateHome(place));
}

// Best effort: the report on standard output is the one that counts.
void sayOnStandardError(const std::string& line) {
  transferWrite(standardError(), line.data(), line.size(), kNoOffset);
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
  sayOnStandardError(line);
  failIo(op, error);
}

// Whether a run refused the first place may use the state folder: where the
// system refuses this user, the folder is not the run's own or others may
// write it, or the log there is another user's. A log that another run
// holds, or a link or a FIFO in its place, is refused here as it would be
// there.
bool sendsToStateFolder(const LogPlace& place) {
  return place.unfit == Unfit::kFolderOpen ||
         place.unfit == Unfit::kFolderNotOwn || place.unfit == Unfit::kNotOwn ||
         (place.unfit == Unfit::kNone && refusesThisUser(place.error));
}

}  // namespace

RunLog openRunLogFile(const std::string& job_file) {
  const OwnExecutable executable = ownExecutable(IoOp::kOwnPath);
  const std::string name = std::string(fileNameOf(executable.path)) + ".log";
  // A program run from memory has no folder to keep a log beside.
  const bool state_folder_first =
      kStateFolderOnly || !executable.in_file_system;
  LogPlace first = state_folder_first ? openLogInStateFolder(name)
                                      : openLogBesideExecutable(
                                            folderOf(executable.path), name);
  LogPlace second;
  const LogPlace* passed_over = nullptr;
  LogPlace* place = &first;
  if (!state_folder_first && first.error && sendsToStateFolder(first)) {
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
    place->error = tryLockRunLog(place->file);
    if (place->error)
      failToPlace(IoOp::kLogLock, place->error, *place, nullptr);
    // A log named as the job file is never emptied: the run keeps none.
    if (isSameFile(place->file, job_file, IoOp::kJobOpen)) {
      sayOnStandardError("mervane: no run log at " + place->path +
                         ": it is the job file\r\n");
      std::string path = std::move(place->path);
      place->file.close(IoOp::kLogClose);
      *place = openLogOff(std::move(path));
      if (place->error)
        failToPlace(IoOp::kLogOpen, place->error, *place, nullptr);
    }
  }
  if (!place->null_device) {
    place->error = tryTruncateToEmpty(place->file);
    if (place->error)
      failToPlace(IoOp::kLogTruncate, place->error, *place, nullptr);
  }
  return {std::move(place->file), std::move(place->path), place->null_device};
}

void sayTheRunLogIsShort(const std::string& path, const IoError& error) {
  // Written in pieces, with nothing allocated: the end may be a failed
  // allocation's.
  const std::string_view reason =
      error.code != 0 ? systemErrorText(error.code) : failureMessage(error);
  for (const std::string_view piece :
       {std::string_view("mervane: the run log at "), std::string_view(path),
        std::string_view(" is short: "), reason, std::string_view("\r\n")})
    transferWrite(standardError(), piece.data(), piece.size(), kNoOffset);
}

void refuseIfTheRunLog(const RunLog& log, const std::string& name,
                       std::string_view role, IoOp op) {
  if (log.null_device || !isSameFile(log.file, name, op)) return;
  sayOnStandardError("mervane: the " + std::string(role) +
                     " is the run log at " + log.path + "\r\n");
  failIo(op, {Cause::kAccessDenied, 0});
}

}  // namespace mervane
