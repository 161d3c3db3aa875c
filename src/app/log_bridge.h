// Feeds the protocol layer's own log records into our logger, at debug.
#pragma once

#include "mcp/log.h"

namespace norvalith::app {

// "mcp: <message> k=v k=v", always at debug, whatever the record's level.
mcp::LogSink slogHandler();

}  // namespace norvalith::app
