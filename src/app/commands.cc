/*
 * Picks a sub-command from the arguments and runs it. The first argument selects stdio, http or
 * version; any other first argument leaves the command as stdio and is kept as a flag. The stdio
 * path parses its flags and sets up logging. It then builds the shared services once and one
 * server for the agent, and serves standard input/output until the stream ends or a signal cancels
 * the token. The version text joins build constants, the compiler detected at compile time and the
 * platform string. In the stdio path, help and flag errors end the process through Exit instead of
 * returning.
 */
#include "app/commands.h"

#include <cstdio>

#include <fmt/format.h>

#include "BuildConfig.h"
#include "app/exit.h"
#include "app/flags.h"
#include "app/http.h"
#include "app/shared.h"
#include "app/signals.h"
#include "logger/logger.h"
#include "mcp/stdio_transport.h"
#include "update/checker.h"

namespace norvalith::app {
namespace {

// An unknown level text is printed and ends the process with code 2, so everything after this runs
// at a parsed level.
void applyLogLevel(const std::string& text) {
  auto level = logger::ParseLevel(text);
  if (!level) {
    fmt::print(stderr, "{}\n", level.error());
    Exit(2);
  }
  logger::SetLevel(*level);
}

void applyLogFile(const std::string& path) {
  // An empty path means logs go only to stderr. The result of AddFile is discarded, so startup
  // goes on whatever it returns.
  if (path.empty()) return;
  (void)logger::AddFile(path);
}

// Parses `args`; ends the process on help (0) or a bad flag (2).
void ParseOrExit(FlagSet& flags, const std::vector<std::string>& args) {
  // All three outcomes are covered, and the kHelp and kError branches never fall through because
  // Exit does not return.
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kOk:
      return;
    case FlagSet::Outcome::kHelp:
      fmt::print(stderr, "{}", flags.Usage());
      Exit(0);
    case FlagSet::Outcome::kError:
      fmt::print(stderr, "{}\n{}", flags.error(), flags.Usage());
      Exit(2);
  }
}

// Fills `version` from the compiler's major, minor and patch macros (clang 17.0.6 gives "17.0.6")
// and returns the driver name. An unrecognised compiler gives "c++" and "unknown".
std::string_view Toolchain(std::string* version) {
#if defined(__clang__)
  *version = fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
  return "clang++";
#elif defined(__GNUC__)
  *version = fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
  return "g++";
#else
  *version = "unknown";
  return "c++";
#endif
}

// Accepts both the single-dash and double-dash spellings of h and help.
bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "-help" || arg == "--help" || arg == "--h"; }

// The top-level usage, printed only when help is asked for without naming a sub-command; {0}
// repeats the program name on each line.
std::string Overview(const std::string& program) {
  return fmt::format(
      "{0}: an MCP server that gives an AI agent a real-name identity credential.\n\n"
      "  {0} [stdio] --agent-id NAME [flags]    one agent over standard input/output (default)\n"
      "  {0} http [flags]                      many agents over streamable HTTP (x-agent-id header)\n"
      "  {0} version                           version and build information\n\n"
      "\"{0} <sub-command> --help\" lists that sub-command's flags.\n\n",
      program);
}

}  // namespace

std::string VersionText() {
  std::string toolchain_version;
  const std::string_view toolchain = Toolchain(&toolchain_version);
  const std::string_view platform = update::Platform();
  // The platform is split at its first dash into os and arch, so "linux-amd64" gives "linux" and
  // "amd64". With no dash, npos + 1 wraps to 0, and both os and arch show the whole string.
  const size_t dash = platform.find('-');
  return fmt::format("{} {}\n  {}\t{}\n  os\t{}\n  arch\t{}\n", build::kImplementationName, build::kVersion, toolchain,
                     toolchain_version, platform.substr(0, dash), platform.substr(dash + 1));
}

int runVersion() {
  fmt::print("{}", VersionText());
  return 0;
}

int runStdio(const std::string& program, const std::vector<std::string>& args) {
  FlagSet flags(program + " stdio");
  std::string agent_id, data_dir, log_level, log_file;
  flags.String(&agent_id, "agent-id", "", "agent identity name (required)");
  flags.String(&data_dir, "data-dir", "", "data directory (default ~/.norvalith)");
  flags.String(&log_level, "log-level", "info", "log level (debug|info|warn|error)");
  flags.String(&log_file, "log-file", "", "also write logs to this file (append); stderr is always kept");
  ParseOrExit(flags, args);

  // Logging is set up before the agent-id check, so even the missing-id path runs under the chosen
  // level and file.
  applyLogLevel(log_level);
  applyLogFile(log_file);
  // An empty id returns 2 instead of exiting, so Main passes the code on to Exit in main.
  if (agent_id.empty()) {
    fmt::print(stderr, "--agent-id is required for stdio mode\n");
    return 2;
  }
  logger::Info("mcp-server starting (stdio mode)");
  // Background pollers may still use the shared services when this returns,
  // and nobody waits for them, so the services are never destroyed.
  SharedDeps* shared = initShared(agent_id, data_dir).release();
  SignalContext& sig = signalContext();
  logger::Info("starting stdio transport");

  // The single server for this session, bound to the agent id kept in the shared config.
  PerRequest per = initPerRequest(*shared, shared->Config.AgentID);
  // The release check loads the HTTP library and asks the network; once the
  // client has its first answer, that no longer delays the session's start.
  per.server->OnInitialized([shared] { startUpdateCheck(*shared); });
  // Blocks while serving standard input/output; the signal token lets a shutdown signal end it
  // early.
  auto status = mcp::RunStdio(*per.server, sig.token());
  if (!status) {
    logger::Error("server error: {}", status.error());
    return 1;
  }
  logger::Info("mcp-server stopped");
  // After a clean stop, cancelling the context tells anything else watching the token to stop as
  // well.
  sig.cancel();
  return 0;
}

int Main(const std::vector<std::string>& argv) {
  // An empty argv still gets a program name for the usage texts.
  const std::string program = argv.empty() ? "norvalith-mcp-server" : argv[0];
  // Drops the program path, so with zero or one element `args` is empty.
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  std::string command = "stdio";
  // Only an exact sub-command name in first place is consumed. For example, "--agent-id x" leaves
  // the command as stdio and keeps both words as flags.
  if (!args.empty() && (args[0] == "stdio" || args[0] == "http" || args[0] == "version")) {
    command = args[0];
    args.erase(args.begin());
  }
  if (command == "version") {
    if (!args.empty() && IsHelp(args[0])) {
      fmt::print(stderr, "Usage of {} version:\n  prints the version and build information; no flags\n", program);
      return 0;
    }
    return runVersion();
  }
  // "prog --help" prints this overview and then falls through, so runStdio prints the stdio flags
  // and exits 0. "prog stdio --help" skips the overview because argv[1] is "stdio".
  if (command == "stdio" && !args.empty() && IsHelp(args[0]) && argv.size() > 1 && argv[1] != "stdio") {
    fmt::print(stderr, "{}", Overview(program));
  }
  if (command == "http") return runHTTP(program, args);
  const int code = runStdio(program, args);
  return code;
}

}  // namespace norvalith::app
