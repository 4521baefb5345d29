// The loadable module: its one log channel and the exported entry.
#include "run.h"
#include "vand/log.h"

namespace {

// The command's one log channel. It is constructed when the module is loaded,
// before qormain can be called, and destroyed when the module is unloaded or
// the process ends.
const vand_log::Module kLog("main", "qorvand");

}  // namespace

extern "C" __attribute__((visibility("default"))) int qormain(int argc, char** argv) {
  return qorstat::Run(argc, argv, kLog);
}
