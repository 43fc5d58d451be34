#include "report/run_log_place.h"

#include <string>
#include <utility>

#ifndef MERVANE_RUN_LOG_IN_STATE_FOLDER
#error "the build says where the run log goes: MERVANE_RUN_LOG_IN_STATE_FOLDER"
#endif

namespace mervane {

namespace {

constexpr bool kStateFolderOnly = MERVANE_RUN_LOG_IN_STATE_FOLDER;

OpenAttempt openInStateFolder(const std::string& executable) {
  const FolderAttempt folder = userStateFolder();
  if (folder.error) return {FileHandle(), folder.error};
  return tryOpenFile(folder.path + std::string(fileNameOf(executable)) + ".log",
                     OpenMode::kCreateForWriting);
}

}  // namespace

FileHandle openRunLogFile() {
  const std::string executable = ownExecutablePath(IoOp::kOwnPath);
  OpenAttempt first =
      kStateFolderOnly
          ? openInStateFolder(executable)
          : tryOpenFile(executable + ".log", OpenMode::kCreateForWriting);
  if (!first.error) return std::move(first.file);
  // A log that another run holds is refused here as it would be there: only
  // a place that refuses this user sends the log elsewhere.
  if (!kStateFolderOnly && refusesThisUser(first.error)) {
    OpenAttempt second = openInStateFolder(executable);
    if (!second.error) return std::move(second.file);
  }
  failIo(IoOp::kLogOpen, first.error);
}

}  // namespace mervane
