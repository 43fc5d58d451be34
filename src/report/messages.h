// Every text the program writes through the Reporter, in one place.
#ifndef MERVANE_REPORT_MESSAGES_H_
#define MERVANE_REPORT_MESSAGES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bounded_string.h"

namespace mervane {

// The usage banner, written at the start of every run. The last line is empty.
inline constexpr std::array<std::string_view, 7> kBanner = {
    "Mervane! File patcher.",
    "-------------------------------",
    "Data file format:",
    "First line - filename",
    "Second line - \"Find\" string",
    "Third line - \"Replace\" string",
    "",
};

inline constexpr std::string_view kDefaultJobFile = "mrv.txt";

inline constexpr std::string_view kFileNotFound = "File not found!";
inline constexpr std::string_view kFileNameTooLong = "File name too long!";
inline constexpr std::string_view kStringsNotSameSize =
    "Strings must be same size!";
inline constexpr std::string_view kStringsBadLength =
    "Strings must be 1 to 255 bytes long!";
inline constexpr std::string_view kFindAllWildcards =
    "Find string must hold a byte that is not a wildcard!";
inline constexpr std::string_view kDone = "Done!";
inline constexpr std::string_view kNothingToPatch = "Nothing to patch!";
inline constexpr std::string_view kJournalExists = "Journal already exists!";
inline constexpr std::string_view kNotAJournal = "Not a Mervane journal!";
inline constexpr std::string_view kJournalCutShort = "Journal is cut short!";
inline constexpr std::string_view kJournalDamaged = "Journal is damaged!";
inline constexpr std::string_view kJournalNotOwn =
    "Journal is not yours alone!";
inline constexpr std::string_view kJournalOtherSize =
    "Journal is for a file of another size!";

// "Bad hex in line <line> at byte <position>!", for a job's hex line.
BoundedString badHexLine(int line, std::size_t position);

// Opening "name"... -- cut to 255 bytes like any composed line.
BoundedString openingLine(const BoundedString& name);

// The patch line, "Patched at <offset> byte.", written at `out`, which has
// room for kPatchLineMaxLength bytes; returns its end. It is formatted once
// per replacement, straight into the buffer it is written from.
// REQUIRES: offset >= 0.
inline constexpr std::size_t kPatchLineMaxLength = 15 + 19 + 6;
char* formatPatchLine(std::int64_t offset, char* out);
// The same for a dry run's line in its place, "Would patch at <offset> byte.".
char* formatDryRunLine(std::int64_t offset, char* out);

// The same as a BoundedString.
BoundedString patchLine(std::int64_t offset);

// An undo's lines: "Restored at <offset> byte.", "Skipped at <offset> byte:
// changed since.", "Not patched at <offset> byte."
BoundedString restoredLine(std::int64_t offset);
BoundedString skippedLine(std::int64_t offset);
BoundedString notPatchedLine(std::int64_t offset);

// "Expected <expected> replacements, found <found>!"
BoundedString expectedLine(std::int64_t expected, std::int64_t found);

}  // namespace mervane

#endif  // MERVANE_REPORT_MESSAGES_H_
