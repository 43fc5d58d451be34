#include "job/job_stage.h"

#include <string>

#include "job/job_file.h"
#include "report/messages.h"
#include "system/run_end.h"

namespace mervane {

bool isExistingFile(const BoundedString& name) {
  if (name.view().find('\0') != std::string_view::npos) return false;
  return isExistingNonDirectory(std::string(name.view()));
}

void announceFile(Reporter& reporter, const BoundedString& name,
                  bool name_was_cut, bool name_undecodable) {
  reporter.writeLine(openingLine(name));
  // Not the name the user wrote: whatever it might name is not their file.
  if (name_undecodable) reporter.finish(kFileNotFound, kExitRefused);
  // A cut name would open some other file than the one named.
  if (name_was_cut) reporter.finish(kFileNameTooLong, kExitRefused);
  if (!isExistingFile(name)) reporter.finish(kFileNotFound, kExitRefused);
}

namespace {

// A string line as the stage checks it, read by either syntax.
struct StringLine {
  BoundedString bytes;
  BoundedString fixed;
  bool was_cut = false;
  bool undecodable = false;
  std::size_t bad_at = 0;
};

StringLine readStringLine(JobFileReader& reader, StringSyntax syntax) {
  if (syntax == StringSyntax::kHex) {
    HexValue v = reader.readHexValue();
    return {v.bytes, v.fixed, v.was_cut, v.undecodable, v.bad_at};
  }
  JobValue v = reader.readValue();
  return {v.bytes, {}, v.was_cut, v.undecodable, 0};
}

}  // namespace

PatchJob runJobStage(Reporter& reporter, const BoundedString& job_file_name,
                     StringSyntax syntax) {
  FileHandle job_file = openFile(std::string(job_file_name.view()),
                                 OpenMode::kReadExisting, IoOp::kJobOpen);
  JobFileReader reader(job_file);
  PatchJob job;

  const JobValue target = reader.readValue();
  job.target_name = target.bytes;
  announceFile(reporter, job.target_name, target.was_cut, target.undecodable);
  reporter.refuseTheRunLogAs(job.target_name, "target", IoOp::kTargetOpen);

  const StringLine find = readStringLine(reader, syntax);
  const StringLine replace = readStringLine(reader, syntax);
  job.find_bytes = find.bytes;
  job.replace_bytes = replace.bytes;
  job.find_fixed = find.fixed;
  job.replace_fixed = replace.fixed;
  job_file.close(IoOp::kJobClose);

  // A job file whose text does not decode names no usable job, whichever of
  // its lines is broken.
  if (find.undecodable || replace.undecodable)
    reporter.finish(kFileNotFound, kExitRefused);
  if (find.bad_at != 0)
    reporter.finish(badHexLine(2, find.bad_at), kExitRefused);
  if (replace.bad_at != 0)
    reporter.finish(badHexLine(3, replace.bad_at), kExitRefused);

  if (job.find_bytes.size() != job.replace_bytes.size())
    reporter.finish(kStringsNotSameSize, kExitRefused);
  // An empty find string matches everywhere and changes nothing; a cut one
  // would patch places where the whole string does not occur.
  if (job.find_bytes.empty() || find.was_cut || replace.was_cut)
    reporter.finish(kStringsBadLength, kExitRefused);
  // Nor may one of wildcards alone, which matches at every offset.
  if (job.find_fixed.view().find('\xFF') == std::string_view::npos &&
      !job.find_fixed.empty())
    reporter.finish(kFindAllWildcards, kExitRefused);
  return job;
}

}  // namespace mervane
