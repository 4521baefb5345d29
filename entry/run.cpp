#include "run.h"

#include <cstdio>
#include <string>

#include "statdir/clean_stat_dir.h"
#include "upload/send_stat.h"
#include "vand/file.h"
#include "vand/rpc.h"

namespace qorstat {
namespace {

constexpr int kArgCount = 3;
constexpr const char* kPanelNames[] = {"qorvand", "qorvandnode"};
constexpr const char* kLogName = "qorvandstat";
// The log admits the records of this level and below: the notices of progress
// and the warnings of failures.
constexpr vand_log::Level kLogLevel = vand_log::kNotice;
constexpr unsigned long kTimeoutSeconds = 20;

constexpr const char* kUsage =
    "Usage: qorvandstat VAND FILE\n"
    "Params:\n"
    "\t'VAND' - panel name\n"
    "\t'FILE' - path to statistics file";

bool IsKnownPanel(const std::string& panel) {
  for (const char* known : kPanelNames) {
    if (panel == known) return true;
  }
  return false;
}

}  // namespace

int Run(int argc, char** argv, const vand_log::Module& log) {
  if (argc != kArgCount) {
    std::puts(kUsage);
    return 1;
  }
  const std::string panel = argv[1];
  const std::string path = argv[2];

  if (!IsKnownPanel(panel)) {
    std::printf("Manager '%s' is unknown\n", panel.c_str());
    return 1;
  }
  // A path outside the stat dir is reported exactly like a missing one. The
  // stat dir is held open from here on, and nothing is looked up through its
  // name again: the checks, the upload's open, lock and removal, the second
  // existence test and the sweep all start from the very directory held,
  // whatever its name leads to by then.
  const vand_file::HeldEntry stat(kStatDir, path);
  if (!stat.IsInside()) {
    std::printf("File '%s' is not found\n", path.c_str());
    return 1;
  }
  if (!stat.IsFile()) {
    std::printf("Path '%s' is not file\n", path.c_str());
    return 1;
  }

  vand_log::Init(kLogName, kLogLevel);
  if (log.Check(vand_log::kNotice)) log.Write(vand_log::kNotice, "qorstat sender started for '%s'", panel.c_str());

  vand_rpc::HttpQuery client;
  client.AcceptAnyResponse();
  client.SetTimeout(kTimeoutSeconds);

  // The file may have vanished since the checks, or be taken by another run;
  // then there is nothing to upload, and the sweep runs all the same.
  if (stat.Exists()) SendStat(panel, stat, client, log);
  // What a run that stopped had claimed (where locks are missing) is sent
  // now, so that no file is lost unsent.
  SendAbandonedClaims(panel, stat, client, log);
  CleanStatDir(stat, log);
  return 0;
}

}  // namespace qorstat
