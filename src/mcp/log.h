// Structured log records the protocol layer emits about itself. The
// application decides where they go; the layer knows nothing about loggers.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace norvalith::mcp {

struct LogRecord {
  std::string message;
  std::vector<std::pair<std::string, std::string>> attributes;  // in order
};

using LogSink = std::function<void(const LogRecord&)>;

}  // namespace norvalith::mcp
