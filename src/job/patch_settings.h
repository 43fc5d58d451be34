// What the options before the job file ask of the patch stage: a dry run,
// the replacements expected, a limit and a range, a journal, progress. The
// command line fills it and the patch stage (src/patch/) follows it; a run
// with none of them set is the plain run.
#ifndef MERVANE_JOB_PATCH_SETTINGS_H_
#define MERVANE_JOB_PATCH_SETTINGS_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace mervane {

inline constexpr std::int64_t kNoLimit =
    std::numeric_limits<std::int64_t>::max();

// Which matches a run patches: those that lie wholly in [from, to), up to
// the `max`th.
struct PatchRange {
  std::int64_t from = 0;
  std::int64_t to = kNoLimit;
  std::int64_t max = kNoLimit;

  bool whole() const { return from == 0 && to == kNoLimit && max == kNoLimit; }
};

struct PatchSettings {
  bool dry_run = false;  // read and report, write nothing to the target
  std::optional<std::int64_t> expect;  // write nothing unless this many
  bool must_match = false;             // a run that would patch nothing fails
  PatchRange range;
  std::string journal;    // the journal to write first, or "" for none
  bool progress = false;  // a progress line where standard error is a terminal

  // Whether a read-only pass counts the replacements before any is written.
  bool countsFirst() const { return expect.has_value() || !journal.empty(); }
};

}  // namespace mervane

#endif  // MERVANE_JOB_PATCH_SETTINGS_H_
