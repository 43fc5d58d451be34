// The job stage: reads the job file, announces and checks the target, and
// refuses a job the patch stage cannot run. Every refusal ends the run
// through Reporter::finish() with status 1; a job that passes is returned.
#ifndef MERVANE_JOB_JOB_STAGE_H_
#define MERVANE_JOB_JOB_STAGE_H_

#include "base/bounded_string.h"
#include "report/reporter.h"

namespace mervane {

// The job's three values, as the job file's three lines give them.
struct PatchJob {
  BoundedString target_name;
  BoundedString find_bytes;
  BoundedString replace_bytes;
  // For a hex job with `??` in a string: 0xFF for each fixed byte, 0 for
  // each wildcard (whose byte in the string is 0); empty where every byte
  // of the string is fixed, as in every job that is not hex.
  BoundedString find_fixed;
  BoundedString replace_fixed;
};

// True when `name` exists and is not a directory. A name holding a NUL byte
// names no file. Opens nothing.
bool isExistingFile(const BoundedString& name);

// Writes the opening line for `name`, then ends the run when the name did not
// decode from a UTF-16 job file or names no file ("File not found!"), or was
// cut ("File name too long!").
void announceFile(Reporter& reporter, const BoundedString& name,
                  bool name_was_cut, bool name_undecodable = false);

// How the job file's lines 2 and 3 are written.
enum class StringSyntax {
  kBytes,  // the line's bytes as they are
  kHex,    // hex bytes, `??` for a wildcard (job_file.h)
};

// Runs the job stage on the job file `job_file_name`, already announced.
// REQUIRES: job_file_name names an existing file.
PatchJob runJobStage(Reporter& reporter, const BoundedString& job_file_name,
                     StringSyntax syntax = StringSyntax::kBytes);

}  // namespace mervane

#endif  // MERVANE_JOB_JOB_STAGE_H_
