// Upload of one statistics file to the statistics collector.
#pragma once

#include <string>

#include "vand/log.h"
#include "vand/rpc.h"

namespace qorstat {

// Reads the statistics file `path` once, makes sure the host identifier
// exists, and posts "hostid=...&manager=...&data=..." through `client` in up to
// three tries, logging each success or failure on `log`. Then deletes the
// file, whether or not a try succeeded. Any response status counts as sent.
// What is read must lie inside `stat_dir` when it is opened: the entry may
// have changed since the caller's checks (a link to a file outside swapped
// in), and then nothing is read or sent. Throws (and leaves the file in
// place) when the file cannot be read or leads outside `stat_dir`; throws
// when it cannot be deleted. The deletion goes by `path`: a link is removed,
// never its target.
void SendStat(const std::string& panel, const std::string& path, const std::string& stat_dir,
              vand_rpc::HttpQuery& client, const vand_log::Module& log);

}  // namespace qorstat
