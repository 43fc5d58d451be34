#include "job/command_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace mervane {

namespace {

std::string setHex(RunOptions& options, std::string_view) {
  options.hex = true;
  return "";
}

std::string setHelp(RunOptions& options, std::string_view) {
  options.help = true;
  return "";
}

std::string setVersion(RunOptions& options, std::string_view) {
  options.version = true;
  return "";
}

// A count or an offset: decimal, or hexadecimal after "0x", and no more
// than a signed 64-bit number holds.
std::optional<std::int64_t> numberOf(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars takes a leading minus sign.
  if (text.empty() || text[0] == '-' || error != std::errc() ||
      end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Puts the number `value` into `field`, or says that --`name` needs one.
std::string setNumber(std::int64_t& field, std::string_view name,
                      std::string_view value) {
  const std::optional<std::int64_t> number = numberOf(value);
  if (!number) return "Option " + std::string(name) + " needs a number!";
  field = *number;
  return "";
}

std::string setDryRun(RunOptions& options, std::string_view) {
  options.patch.dry_run = true;
  return "";
}

std::string setExpect(RunOptions& options, std::string_view value) {
  std::int64_t count = 0;
  std::string refusal = setNumber(count, "--expect", value);
  options.patch.expect = count;
  return refusal;
}

std::string setMustMatch(RunOptions& options, std::string_view) {
  options.patch.must_match = true;
  return "";
}

std::string setMax(RunOptions& options, std::string_view value) {
  return setNumber(options.patch.range.max, "--max", value);
}

std::string setFrom(RunOptions& options, std::string_view value) {
  return setNumber(options.patch.range.from, "--from", value);
}

std::string setTo(RunOptions& options, std::string_view value) {
  return setNumber(options.patch.range.to, "--to", value);
}

std::string setJournal(RunOptions& options, std::string_view value) {
  if (value.empty()) return "Option --journal needs a file name!";
  options.patch.journal = value;
  return "";
}

std::string setUndo(RunOptions& options, std::string_view value) {
  options.undo = value;
  return "";
}

std::string setProgress(RunOptions& options, std::string_view) {
  options.patch.progress = true;
  return "";
}

constexpr std::array kRows = {
    OptionRow{"--hex", "",
              "lines 2 and 3 are hex bytes (0D 0A), ?? for any byte", &setHex},
    OptionRow{"--help", "", "write this text and end", &setHelp},
    OptionRow{"--version", "", "write the version and end", &setVersion},
    OptionRow{"--dry-run", "", "report what would be patched, write nothing",
              &setDryRun},
    OptionRow{"--expect", "N",
              "write nothing unless there are exactly N replacements",
              &setExpect},
    OptionRow{"--must-match", "", "end with status 2 where nothing matches",
              &setMustMatch},
    OptionRow{"--max", "N", "stop after the Nth replacement", &setMax},
    OptionRow{"--from", "OFFSET", "patch only matches at or after OFFSET",
              &setFrom},
    OptionRow{"--to", "OFFSET", "patch only matches that end by OFFSET",
              &setTo},
    OptionRow{"--journal", "FILE", "first write FILE, a new file, for --undo",
              &setJournal},
    OptionRow{"--undo", "FILE",
              "put back the bytes that the run of journal FILE wrote",
              &setUndo},
    OptionRow{"--progress", "",
              "show progress where standard error is a terminal", &setProgress},
};

// Why the options, each good alone, are refused together, or "".
std::string refusalOfTheWhole(const RunOptions& options, int options_given) {
  if (options.undo && (options_given > 1 || options.job_file))
    return "Option --undo goes alone!";
  if (options.patch.range.from > options.patch.range.to)
    return "Option --from is after --to!";
  if (options.patch.dry_run && !options.patch.journal.empty())
    return "Option --journal does not go with --dry-run!";
  return "";
}

constexpr std::string_view kEndOfOptions = "--";

}  // namespace

const std::span<const OptionRow> kOptionRows = kRows;

CommandLine parseCommandLine(std::span<const std::string> arguments,
                             std::span<const OptionRow> rows) {
  CommandLine line;
  std::vector<const OptionRow*> given;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == kEndOfOptions) {
      if (i + 1 < arguments.size()) line.options.job_file = arguments[i + 1];
      break;
    }
    const auto row =
        std::find_if(rows.begin(), rows.end(),
                     [&](const OptionRow& r) { return r.name == argument; });
    if (row == rows.end()) {  // the job file's name; the rest is ignored
      line.options.job_file = argument;
      break;
    }
    std::string_view value;
    if (!row->value_name.empty()) {
      if (i + 1 == arguments.size()) {
        line.refusal = "Option " + argument + " needs a value!";
        break;
      }
      // A second value would silently take the first one's place.
      if (std::find(given.begin(), given.end(), &*row) != given.end()) {
        line.refusal = "Option " + argument + " is given twice!";
        break;
      }
      value = arguments[++i];
    }
    given.push_back(&*row);
    line.refusal = row->apply(line.options, value);
    if (!line.refusal.empty()) break;
  }
  if (line.refusal.empty())
    line.refusal =
        refusalOfTheWhole(line.options, static_cast<int>(given.size()));
  return line;
}

std::string usageText() {
  std::string text =
      "Usage: mervane [OPTION...] [--] [JOBFILE]\r\n"
      "Replaces every occurrence of a byte string in a file with another of\r\n"
      "the same length, in place, and reports the offset of each.\r\n"
      "\r\n"
      "Options, only before the job file's name:\r\n";
  for (const OptionRow& row : kOptionRows) {
    std::string name(row.name);
    // Appended piece by piece: g++ 12 at -O3 takes " " + std::string(...)
    // for an overlapping copy (-Wrestrict), which fails the package builds.
    if (!row.value_name.empty()) {
      name += ' ';
      name += row.value_name;
    }
    name.resize(std::max<std::size_t>(name.size(), 14), ' ');
    text += "  ";
    text += name;
    text += ' ';
    text += row.summary;
    text += "\r\n";
  }
  text +=
      "  --             ends the options: what follows is the job file's "
      "name\r\n"
      "\r\n"
      "The job file (JOBFILE, else mrv.txt in the working directory) has "
      "three\r\n"
      "lines: the target file's name, the find string and the replace "
      "string,\r\n"
      "each string 1 to 255 bytes long and both of the same length.\r\n"
      "\r\n"
      "Every line is also written to the run log: the executable's path "
      "with\r\n"
#ifdef _WIN32
      "\".log\" added, or the same name in %LOCALAPPDATA%\\Mervane where "
      "the user\r\n"
      "may not write beside the executable.\r\n"
#else
      "\".log\" added, where that folder is the user's or root's, its "
      "group and\r\n"
      "others may not write in it, and the user may write the log there; "
      "else\r\n"
      "the same name in the user's state folder ($XDG_STATE_HOME/mervane, "
      "else\r\n"
      "~/.local/state/mervane), which a program installed by a system "
      "package\r\n"
      "or by cmake --install always uses.\r\n"
#endif
      "\r\n"
      "Exit status: 0 done, 1 the job was refused, 2 the file was not as\r\n"
      "expected (--expect, --must-match) and nothing was written, 217 an\r\n"
      "I/O failure ended the run.\r\n";
  return text;
}

std::string versionText() {
  return "mervane " MERVANE_VERSION "\r\n" MERVANE_LICENSE_LINE "\r\n";
}

}  // namespace mervane
