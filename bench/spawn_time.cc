// Time from spawn to the first line of output, with as little in the way as a
// client can have: posix_spawn, two pipes and a blocking read. Node's own
// child_process machinery adds several milliseconds to every spawn, which
// would hide what the server itself costs.
//
// Usage: spawn_time RUNS LINE_FILE -- COMMAND ARGS...
// Writes the line in LINE_FILE to the child's stdin right after the spawn,
// waits for one line back, closes stdin and reaps the child. Runs it once
// unmeasured, then RUNS times, each followed by `cat` given the same line (the
// floor), and prints {"server":[ms...],"cat":[ms...]} as JSON.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

double SpawnToFirstLine(std::vector<char*> argv, const std::string& line) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  argv.push_back(nullptr);

  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "spawn_time: cannot spawn %s\n", argv[0]);
    std::exit(1);
  }
  close(in[0]);
  close(out[1]);
  if (write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
  std::string got;
  char buf[4096];
  while (got.find('\n') == std::string::npos) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "spawn_time: %s gave no line\n", argv[0]);
      std::exit(1);
    }
    got.append(buf, static_cast<size_t>(n));
  }
  const auto t1 = std::chrono::steady_clock::now();

  close(in[1]);
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void PrintArray(const char* name, const std::vector<double>& xs, bool last) {
  std::printf("\"%s\":[", name);
  for (size_t i = 0; i < xs.size(); ++i) std::printf("%s%.3f", i ? "," : "", xs[i]);
  std::printf("]%s", last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::string(argv[3]) != "--") {
    std::fprintf(stderr, "usage: spawn_time RUNS LINE_FILE -- COMMAND ARGS...\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::ifstream file(argv[2], std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  const std::string line = content.str();
  if (runs <= 0 || line.empty() || line.back() != '\n') {
    std::fprintf(stderr, "spawn_time: RUNS must be positive and LINE_FILE one line ending in a newline\n");
    return 2;
  }
  std::vector<char*> server(argv + 4, argv + argc);
  std::vector<char*> cat{const_cast<char*>("cat")};

  std::vector<double> server_ms, cat_ms;
  SpawnToFirstLine(server, line);
  for (int i = 0; i < runs; ++i) {
    server_ms.push_back(SpawnToFirstLine(server, line));
    cat_ms.push_back(SpawnToFirstLine(cat, line));
  }
  std::printf("{");
  PrintArray("server", server_ms, false);
  PrintArray("cat", cat_ms, true);
  std::printf("}\n");
  return 0;
}
