// The command line: mervane [OPTION...] [--] [JOBFILE].
//
// An argument is an option only while no job file's name has been seen,
// and only when it is one of the rows of kOptionRows, followed by its value
// where the row takes one. "--" ends the options. Any other argument is the
// job file's name, as it was before there were options, so `mervane --hexx`
// looks for a job file named "--hexx"; the arguments after it are ignored.
//
// An option is added as one row: its name, whether it takes a value, the
// line --help shows for it, and the function that puts it into the
// RunOptions, which may refuse the value.
#ifndef MERVANE_JOB_COMMAND_LINE_H_
#define MERVANE_JOB_COMMAND_LINE_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "job/patch_settings.h"

namespace mervane {

// What the command line asks of a run.
struct RunOptions {
  // Lines 2 and 3 of the job file are hex bytes, `??` standing for any.
  bool hex = false;
  // Write the usage text, or the version, and end: no run at all.
  bool help = false;
  bool version = false;
  // The job file's name as given, or none for the default one.
  std::optional<std::string> job_file;
  // What the patch stage is asked: dry run, counts, range, journal.
  PatchSettings patch;
  // Undo the run whose journal this is, in place of a job.
  std::optional<std::string> undo;
};

struct OptionRow {
  std::string_view name;        // "--hex"
  std::string_view value_name;  // "N" for one that takes a value, else ""
  std::string_view summary;     // its line in the usage text
  // Puts the option into `options`; `value` is "" for one that takes none.
  // Returns why the value is refused (a line naming the option), or "".
  std::string (*apply)(RunOptions& options, std::string_view value);
};

// The program's options, in the order --help lists them.
extern const std::span<const OptionRow> kOptionRows;

struct CommandLine {
  RunOptions options;
  // Why the command line is refused, one line naming the option, or "".
  std::string refusal;
};

// Reads `arguments`, the ones after the program's name, by `rows`. An
// option that takes a value is refused when given twice, --from after
// --to, --journal in a dry run, and --undo beside anything else.
CommandLine parseCommandLine(std::span<const std::string> arguments,
                             std::span<const OptionRow> rows = kOptionRows);

// What --help writes: lines ending in CR LF.
std::string usageText();
// What --version writes: "mervane VERSION" and the license line.
std::string versionText();

}  // namespace mervane

#endif  // MERVANE_JOB_COMMAND_LINE_H_
