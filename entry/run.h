// The run sequence of one call of the command: the command-line checks, the
// log set-up, the HTTP client and the stages. Failures of the core library
// that no stage catches pass through to the caller unchanged.
#pragma once

#include "vand/log.h"

namespace qorstat {

// Runs `qorvandstat VAND FILE` with `log` as the one log channel. Returns 1
// for a rejected command line (one message on standard output), 0 otherwise.
int Run(int argc, char** argv, const vand_log::Module& log);

}  // namespace qorstat
