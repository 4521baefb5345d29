// Upkeep of the stat dir: removal of stale statistics files.
#pragma once

#include "vand/file.h"
#include "vand/log.h"

namespace qorstat {

// The stat dir, relative to the working directory: the statistics files wait
// here for their upload (the command accepts no file outside it), and the
// stale ones are swept from here.
inline constexpr const char* kStatDir = "var/qorstat";

// Walks the stat dir that `stat_dir` holds (opened from kStatDir; its name is
// not looked up again) once and removes each regular file named
// "*.stat", or "qor*.raw", whose modification time lies three days or more in
// the past, logging each removal on `log`; a file is removed only while it
// is still the entry that was looked at. Symbolic links and directories are
// never touched. Any failure ends the sweep with the one record
// "Failed to clear statdir"; files removed before it stay removed. Memory
// stays constant whatever the number of entries: nothing is collected.
void CleanStatDir(const vand_file::HeldEntry& stat_dir, const vand_log::Module& log);

}  // namespace qorstat
