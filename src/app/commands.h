// The sub-commands and their selection.
#pragma once

#include <string>
#include <vector>

namespace norvalith::app {

// Runs the program with the full argument list (program path first) and
// returns the exit code.
int Main(const std::vector<std::string>& argv);

int runStdio(const std::string& program, const std::vector<std::string>& args);
int runVersion();

// The four lines of `version`.
std::string VersionText();

}  // namespace norvalith::app
