#include "job/command_line.h"

#include <algorithm>
#include <array>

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

constexpr std::array kRows = {
    OptionRow{"--hex", "",
              "lines 2 and 3 are hex bytes (0D 0A), ?? for any byte", &setHex},
    OptionRow{"--help", "", "write this text and end", &setHelp},
    OptionRow{"--version", "", "write the version and end", &setVersion},
};

constexpr std::string_view kEndOfOptions = "--";

}  // namespace

const std::span<const OptionRow> kOptionRows = kRows;

CommandLine parseCommandLine(std::span<const std::string> arguments,
                             std::span<const OptionRow> rows) {
  CommandLine line;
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
      value = arguments[++i];
    }
    line.refusal = row->apply(line.options, value);
    if (!line.refusal.empty()) break;
  }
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
      "\".log\" added, or the same name in the user's state folder where "
      "the\r\n"
      "executable's folder cannot be written or everyone may write it.\r\n"
      "\r\n"
      "Exit status: 0 done, 1 the job was refused, 217 an I/O failure ended\r\n"
      "the run.\r\n";
  return text;
}

std::string versionText() {
  return "mervane " MERVANE_VERSION "\r\n" MERVANE_LICENSE_LINE "\r\n";
}

}  // namespace mervane
