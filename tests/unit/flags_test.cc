/*
 * Exercises FlagSet, a command-line parser that takes one or two leading dashes and values given
 * after '=' or as the next argument. It reports errors or a help request through an outcome plus
 * error text. ParseWith registers three flags on a fresh set, parses, and copies out the bound
 * values, the error and the unparsed arguments. The usage listing and the version text are also
 * checked against exact expected strings.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include "app/commands.h"

namespace norvalith::app {
namespace {

// One parse's result: the outcome, error text, three bound values and the leftover arguments.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string error;
  std::string agent, level;
  std::int64_t port;
  std::vector<std::string> rest;
};

Parsed ParseWith(const std::vector<std::string>& args) {
  FlagSet flags("prog");
  // Value-initialised so port starts at zero rather than indeterminate.
  Parsed p{};
  flags.String(&p.agent, "agent-id", "", "agent identity name (required)");
  flags.String(&p.level, "log-level", "info", "log level (debug|info|warn|error)");
  flags.Int(&p.port, "port", 8080, "HTTP listen port");
  p.outcome = flags.Parse(args);
  p.error = flags.error();
  p.rest = flags.rest();
  return p;
}

TEST(Flags, AcceptsTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    std::string agent;
    std::string level;
    std::int64_t port;
    std::vector<std::string> rest;
  };
  // Parsing stops at the first non-flag, at "--", which is dropped, or at a lone "-", which is
  // kept. A flag's next argument is its value even if it starts with a dash, integers accept
  // prefixes such as 0x10 for 16, and a repeated flag keeps its last value.
  const Case cases[] = {
      {{}, "", "info", 8080, {}},
      {{"-agent-id", "a1"}, "a1", "info", 8080, {}},
      {{"--agent-id", "a1"}, "a1", "info", 8080, {}},
      {{"-agent-id=a1", "--log-level=debug"}, "a1", "debug", 8080, {}},
      {{"--agent-id="}, "", "info", 8080, {}},
      {{"--agent-id", "--log-level"}, "--log-level", "info", 8080, {}},  // a value may look like a flag
      {{"--port", "9000"}, "", "info", 9000, {}},
      {{"--port=0x10"}, "", "info", 16, {}},
      {{"--agent-id", "a", "stray", "--port", "1"}, "a", "info", 8080, {"stray", "--port", "1"}},
      {{"--", "--agent-id", "x"}, "", "info", 8080, {"--agent-id", "x"}},
      {{"-", "--agent-id", "x"}, "", "info", 8080, {"-", "--agent-id", "x"}},
      {{"--agent-id", "a", "--agent-id", "b"}, "b", "info", 8080, {}},
  };
  for (const auto& c : cases) {
    auto p = ParseWith(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk) << testing::PrintToString(c.args) << p.error;
    EXPECT_EQ(p.agent, c.agent) << testing::PrintToString(c.args);
    EXPECT_EQ(p.level, c.level);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(Flags, ReportsErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  };
  // Names are not abbreviated, and errors name the flag with one dash however it was written. A
  // missing value, unparsable integer or overflow is an error, three dashes or an empty name is
  // bad syntax, and -h, --help or -help with any value gives help with no error text.
  const Case cases[] = {
      {{"--unknown"}, FlagSet::Outcome::kError, "flag provided but not defined: -unknown"},
      {{"-agent", "x"}, FlagSet::Outcome::kError, "flag provided but not defined: -agent"},  // no abbreviations
      {{"--agent-id"}, FlagSet::Outcome::kError, "flag needs an argument: -agent-id"},
      {{"--port", "abc"}, FlagSet::Outcome::kError, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port="}, FlagSet::Outcome::kError, "invalid value \"\" for flag -port: parse error"},
      {{"--port", "99999999999999999999"}, FlagSet::Outcome::kError,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"---x"}, FlagSet::Outcome::kError, "bad flag syntax: ---x"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-help=1"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    auto p = ParseWith(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << testing::PrintToString(c.args);
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(Flags, UsageListsEveryFlagWithItsDefault) {
  FlagSet flags("prog stdio");
  std::string a, b;
  std::int64_t port;
  flags.String(&a, "log-level", "info", "log level (debug|info|warn|error)");
  flags.String(&b, "agent-id", "", "agent identity name (required)");
  flags.Int(&port, "port", 8080, "HTTP listen port");
  // Flags appear sorted by name, each with its type and then its help on an indented tab line. A
  // default is appended unless it is empty, and string defaults are quoted.
  EXPECT_EQ(flags.Usage(),
            "Usage of prog stdio:\n"
            "  -agent-id string\n    \tagent identity name (required)\n"
            "  -log-level string\n    \tlog level (debug|info|warn|error) (default \"info\")\n"
            "  -port int\n    \tHTTP listen port (default 8080)\n");
}

TEST(Version, FourLinesNamingTheBuild) {
  const std::string text = VersionText();
  // The text must be exactly four lines: name and version, then the compiler with a three-part
  // version, the OS and the architecture, each indented and tab-separated.
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      text, testing::internal::RE("norvalith-mcp-server v1\\.2\\.8\n  (g\\+\\+|clang\\+\\+)\t[0-9]+\\.[0-9]+\\.[0-9]+\n"
                                  "  os\tlinux\n  arch\tamd64\n")))
      << text;
}

}  // namespace
}  // namespace norvalith::app
