/*
 * Turns each protocol log record into one debug line, appending its attributes as key=value, and
 * skips the formatting when debug is off.
 */
#include "app/log_bridge.h"

#include "logger/logger.h"

namespace norvalith::app {

mcp::LogSink slogHandler() {
  return [](const mcp::LogRecord& record) {
    if (!logger::Default().Enabled(logger::Level::kDebug)) return;
    std::string text = record.message;
    for (const auto& [key, value] : record.attributes) text += fmt::format(" {}={}", key, value);
    logger::Debug("mcp: {}", text);
  };
}

}  // namespace norvalith::app
