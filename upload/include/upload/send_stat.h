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
// Throws (and leaves the file in place) when the file cannot be read; throws
// when it cannot be deleted.
void SendStat(const std::string& panel, const std::string& path, vand_rpc::HttpQuery& client,
              const vand_log::Module& log);

}  // namespace qorstat
