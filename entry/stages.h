// What the stages of a run (the command-line checks, the upload, the sweep)
// share: the stat dir, and the levels of their log records.
#pragma once

#include "vand/log.h"

namespace qorstat {

// The stat dir, relative to the working directory: the statistics files wait
// here for their upload, and the stale ones are swept from here.
inline constexpr const char* kStatDir = "var/qorstat";

// Records of progress (the start, a delivered try, the sweep and its removals).
inline constexpr vand_log::Level kProgress = vand_log::kNotice;
// Records of failures (a failed try, a failed sweep).
inline constexpr vand_log::Level kFailure = vand_log::kWarning;

}  // namespace qorstat
