#include "job/command_line.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace mervane {
namespace {

struct Parsed {
  std::string job_file = "(default)";
  bool hex = false, help = false, version = false;
  std::string refusal = "";
  friend bool operator==(const Parsed&, const Parsed&) = default;
  friend void PrintTo(const Parsed& p, std::ostream* out) {
    *out << "{hex " << p.hex << ", help " << p.help << ", version " << p.version
         << ", job file \"" << p.job_file << "\", refusal \"" << p.refusal
         << "\"}";
  }
};

// A flag and an option with a value, as the program's own rows are made.
constexpr std::array kRows = {
    OptionRow{"--hex", "", "",
              [](RunOptions& o, std::string_view) {
                o.hex = true;
                return std::string();
              }},
    OptionRow{"--name", "NAME", "",
              [](RunOptions& o, std::string_view value) {
                if (value == "bad") return std::string("Bad --name!");
                o.job_file = "named " + std::string(value);
                return std::string();
              }},
};

Parsed parse(const std::vector<std::string>& arguments,
             std::span<const OptionRow> rows = kRows) {
  const CommandLine line = parseCommandLine(arguments, rows);
  return {line.options.job_file.value_or("(default)"), line.options.hex,
          line.options.help, line.options.version, line.refusal};
}

TEST(CommandLine, OptionsComeOnlyBeforeTheJobFile) {
  struct Case {
    std::vector<std::string> arguments;
    Parsed want;
  };
  const Case cases[] = {
      {{}, {"(default)", false, false, false, ""}},
      {{"job"}, {"job", false, false, false, ""}},
      {{"job", "more", "--hex"}, {"job", false, false, false, ""}},
      {{"--hex", "job"}, {"job", true, false, false, ""}},
      {{"--hex"}, {"(default)", true, false, false, ""}},
      // After the job file's name nothing is an option.
      {{"job", "--hex"}, {"job", false, false, false, ""}},
      {{"job", "--help"}, {"job", false, false, false, ""}},
      // What is not an option is a job file's name, as before options.
      {{"--hexx"}, {"--hexx", false, false, false, ""}},
      {{"--x", "--hex"}, {"--x", false, false, false, ""}},
      {{"-h"}, {"-h", false, false, false, ""}},
      {{"--HEX"}, {"--HEX", false, false, false, ""}},
      {{""}, {"", false, false, false, ""}},
      // "--" ends the options, once.
      {{"--", "--hex"}, {"--hex", false, false, false, ""}},
      {{"--hex", "--", "--"}, {"--", true, false, false, ""}},
      {{"--"}, {"(default)", false, false, false, ""}},
      {{"--", "job", "x"}, {"job", false, false, false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(c.want, parse(c.arguments));
  }
}

// An option that takes a value is one row; a missing or refused value is
// a refusal that names the option.
TEST(CommandLine, AValueOptionTakesTheNextArgumentOrIsRefused) {
  struct Case {
    std::vector<std::string> arguments;
    Parsed want;
  };
  const Case cases[] = {
      {{"--name", "x", "job"}, {"job", false, false, false, ""}},
      {{"--name", "x"}, {"named x", false, false, false, ""}},
      // The value is taken whatever it looks like.
      {{"--name", "--hex", "job"}, {"job", false, false, false, ""}},
      {{"--name", "--"}, {"named --", false, false, false, ""}},
      {{"--hex", "--name"},
       {"(default)", true, false, false, "Option --name needs a value!"}},
      {{"--name", "bad", "job"},
       {"(default)", false, false, false, "Bad --name!"}},
      {{"job", "--name"}, {"job", false, false, false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(c.want, parse(c.arguments));
  }
}

TEST(CommandLine, TheProgramsOwnOptions) {
  EXPECT_EQ(Parsed({"job", false, true, false, ""}),
            parse({"--help", "job"}, kOptionRows));
  EXPECT_EQ(Parsed({"(default)", false, false, true, ""}),
            parse({"--version"}, kOptionRows));
  EXPECT_EQ(Parsed({"--versions", false, false, false, ""}),
            parse({"--versions", "--help"}, kOptionRows));
}

TEST(CommandLine, UsageTextListsEveryOptionInOneLine) {
  const std::string text = usageText();
  for (const OptionRow& row : kOptionRows) {
    const std::string start = "  " + std::string(row.name) + " ";
    const std::size_t at = text.find("\r\n" + start);
    ASSERT_NE(std::string::npos, at) << row.name;
    const std::size_t end = text.find("\r\n", at + 2);
    EXPECT_NE(std::string::npos,
              text.substr(at, end - at).find(std::string(row.summary)))
        << row.name;
  }
  EXPECT_EQ(std::string::npos, text.find("\n\n")) << "every line ends in CR LF";
  EXPECT_TRUE(text.ends_with("\r\n"));
}

}  // namespace
}  // namespace mervane
