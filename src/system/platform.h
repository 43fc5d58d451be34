// The platform layer: what the program needs of the operating system, in its
// own terms -- a file handle, an open mode, a failure's cause. One file per
// system implements it (platform_posix.cc, platform_win32.cc), chosen by the
// build; nothing outside src/system/ sees a system header.
//
// Every checked wrapper ends the run through failIo() when its call fails, so
// callers read as straight-line logic. Nothing here retries beyond an
// interrupted call (after checking for a stop signal), partial transfers and
// a non-blocking handle that is not ready yet.
#ifndef MERVANE_SYSTEM_PLATFORM_H_
#define MERVANE_SYSTEM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "system/io_failure.h"

namespace mervane {

// Owns one open file of the system's (a descriptor, or a HANDLE). close() is
// the checked way to release it; the destructor only releases what an early
// end left open.
class FileHandle {
 public:
  using Native = std::intptr_t;
  static constexpr Native kInvalid = -1;

  FileHandle() = default;
  explicit FileHandle(Native native) : native_(native) {}
  FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  Native native() const { return native_; }
  bool valid() const { return native_ != kInvalid; }
  void close(IoOp op);
  Native release();

 private:
  // Releases `native`, a valid handle, and says how that failed, if it did:
  // the one part that is each system's own.
  static IoError closeNative(Native native);

  Native native_ = kInvalid;
};

// How a file is opened; only kCreateNew creates one, and none empties one.
// Where the system has share modes, the writing ones hold the file for
// exclusive use and the reading one shares with readers.
enum class OpenMode {
  kReadExisting,       // the job file
  kReadWriteExisting,  // the target
  // A journal: a new file for the user alone, never one that exists or a
  // link, for writing.
  kCreateNew,
};

// Opens `path` (bytes as the user gave them). A missing file whose folder is
// missing too is "Invalid filename".
FileHandle openFile(const std::string& path, OpenMode mode, IoOp op);

// The same, handing the failure back instead of ending the run: for a caller
// that has somewhere else to try.
struct OpenAttempt {
  FileHandle file;  // valid when there is no error
  IoError error;
};
OpenAttempt tryOpenFile(const std::string& path, OpenMode mode);

// True when `error` is the system refusing this user a file where it is --
// no permission, a read-only file system -- and so would refuse every run
// of this user there. A file that another program holds or locks is not.
bool refusesThisUser(const IoError& error);

// True when `error` is another program holding or locking the file.
bool heldByAnother(const IoError& error);

// True when `error` is a new file refused because something, a link
// included, already has its name.
bool alreadyExists(const IoError& error);

// The folder part of a path: all of it up to and with its last separator,
// or nothing for a bare name (a name in the working folder). The path is
// the folder part followed by fileNameOf().
std::string_view folderOf(std::string_view path);
// The last component of a path: what follows its last separator.
std::string_view fileNameOf(std::string_view path);

// Takes an exclusive lock without waiting, where opening did not already
// hold the file; a lock held elsewhere is "Access denied".
void lockExclusive(const FileHandle& file, IoOp op);
// The same, handing the failure back.
IoError tryLockExclusive(const FileHandle& file);

// Whether a user other than this one (or root) may have written `file`:
// another owns it, or its mode lets others write it. Windows: false, its
// files are the user's by their ACLs.
bool othersMayWrite(const FileHandle& file, IoOp op);

// False for a device, a FIFO or a socket.
bool isRegularFile(const FileHandle& file, IoOp op);

void truncateToEmpty(const FileHandle& file, IoOp op);
IoError tryTruncateToEmpty(const FileHandle& file);
// Sets the file's length to `length`, handing back whether it could: for a
// caller already on its way to a failure report.
bool trySetLength(const FileHandle& file, std::int64_t length);

// Whether another program can change the length of a file that this one
// holds open for reading and writing: not where opening holds it with no
// sharing (Windows).
bool othersCanCutAnOpenFile();

// The size of a file or of a block device. Something that cannot be
// positioned, such as a FIFO, fails.
std::int64_t fileSize(const FileHandle& file, IoOp op);

inline constexpr std::int64_t kNoOffset = -1;

struct Transferred {
  std::size_t bytes = 0;  // moved before the end, whatever the end
  IoError error;          // none when all moved
};

// The one transfer loop, each way: moves `length` bytes between `file` and
// memory, at `offset` or, with kNoOffset, at the file's position. Partial
// transfers go on where they stopped; a handle that would block is waited
// for. A transfer that moves no byte ends with kReadPastEnd (a read) or
// kDiskFull (a write). Never ends the run.
Transferred transferRead(const FileHandle& file, char* buffer,
                         std::size_t length, std::int64_t offset);
Transferred transferWrite(const FileHandle& file, const char* data,
                          std::size_t length, std::int64_t offset);

// How a transfer at an offset reaches it where the system has two ways,
// as Windows does: the offset given in the call, or the file's position set
// first and then a plain call. kChosen takes the faster for the system the
// program finds itself on; the others are for tests, which run both. Where
// there is one way (POSIX), nothing changes.
enum class OffsetCalls { kChosen, kInTheCall, kPositionFirst };
void forceOffsetCalls(OffsetCalls way);

// Reads up to `length` bytes at the file's position; 0 means end of file.
std::size_t readSome(const FileHandle& file, char* buffer, std::size_t length,
                     IoOp op);
// Reads exactly `length` bytes at `offset`; fewer is "Read past end of file".
void readExactlyAt(const FileHandle& file, char* buffer, std::size_t length,
                   std::int64_t offset, IoOp op);
// Writes all `length` bytes at the file's position; a write that makes no
// progress is "Disk Full".
void writeAll(const FileHandle& file, const char* data, std::size_t length,
              IoOp op);

// Whether another program can write a file that this one holds open for
// reading and writing: not where opening holds it with no sharing
// (Windows).
bool othersCanWriteAnOpenFile();

// Sets the file's modification time to now, as a write would. Stores through
// a mapping do not always move it.
void markModified(const FileHandle& file, IoOp op);

// Flushes the file's data to its storage, so that it survives a crash of
// the system. A file that cannot be flushed at all (a special file such as
// the null device) passes; a flush that fails is reported.
void syncToStorage(const FileHandle& file, IoOp op);

// Flushes the entries of the folder that holds `path` to their storage, so
// that a file just made there keeps its name after a crash of the system.
// Windows logs them itself: nothing to do there.
void syncFolderOf(const std::string& path, IoOp op);

// True when `path` exists and is not a directory (links followed). Any failed
// query counts as "does not exist".
bool isExistingNonDirectory(const std::string& path);

// The running executable: its full path as the system names it, without
// the mark of one deleted since it started. A program that has no path in
// the file system (one run from memory) has its name alone for a path.
struct OwnExecutable {
  std::string path;
  bool in_file_system = true;
};
OwnExecutable ownExecutable(IoOp op);

// Whether `path` names the open `file` itself (links followed). A name that
// leads nowhere, or where this user may not look, is "no"; any other
// failure ends the run with `op`.
bool isSameFile(const FileHandle& file, const std::string& path, IoOp op);

// The command-line arguments after the program's name, as bytes (on
// Windows, the UTF-8 form of the wide command line).
std::vector<std::string> commandArguments(int argc, char** argv);

// Standard output and standard error, never closed by the program.
const FileHandle& standardOutput();
const FileHandle& standardError();
// The system's own handle of one of them, which those two hold: each
// system's part.
enum class StandardStream { kOutput, kError };
FileHandle::Native standardNative(StandardStream stream);
// Whether the stream is a terminal (on Windows, a console) that a person
// watches.
bool isTerminal(StandardStream stream);

// Readies the process before anything is opened: makes sure the standard
// streams are taken, so that no file the program opens becomes one of them,
// and that a write into a closed pipe fails instead of ending the process.
void prepareProcess();

// The system's own text for an error code of its own.
std::string_view systemErrorText(int code);

[[noreturn]] void exitProcess(int status);

}  // namespace mervane

#endif  // MERVANE_SYSTEM_PLATFORM_H_
