// The data directory that holds every agent's files.
#pragma once

#include <string>

#include "common/error.h"

namespace norvalith::storage {

// ~/.norvalith, created (with missing parents) as 0700 if it does not exist.
Result<std::string> NorvalithDir();

}  // namespace norvalith::storage
