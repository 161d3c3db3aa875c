// Whole-file replacement that readers never see half done.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace norvalith::storage {

// Writes `data` to a new ".tmp-<random>" file (owner-only from birth) beside
// `path`, flushes it to stable storage, gives it `mode` and renames it over
// `path`; missing parent directories are created 0700. On failure the old
// file is untouched and the temporary file is removed.
Status AtomicWrite(const std::string& path, std::string_view data, mode_t mode);

}  // namespace norvalith::storage
