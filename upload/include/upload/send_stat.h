// Upload of one statistics file to the statistics collector.
#pragma once

#include <string>

#include "vand/file.h"
#include "vand/log.h"
#include "vand/rpc.h"

namespace qorstat {

// Takes the statistics file `stat`, held beneath the stat dir that the
// caller's checks found it in (vand_file::HeldEntry::Take: whatever is
// renamed or linked in or above the stat dir since, what is read lies inside
// it, and one run at a time holds it). A file that another run holds or has taken
// already is left to that run: nothing is sent, nothing is logged, and
// SendStat returns. Otherwise it reads the file once, makes sure the host
// identifier exists, and posts "hostid=...&manager=...&data=..." through
// `client` in up to three tries, logging each failure on `log`; a try that
// got an answer, whatever its status, ends the tries, and its success is
// logged after them, so that a success is never followed by another post.
// Then deletes the file, whether or not a try succeeded: the entry itself,
// found beneath the stat dir (a link goes, never its target). Throws (and
// leaves the file in place) when the file cannot be opened or read, leads
// outside the stat dir or is not a regular file; throws when it cannot be
// deleted. When the success record cannot be written, the file is deleted
// (its content was delivered) and that failure is thrown.
void SendStat(const std::string& panel, const vand_file::HeldEntry& stat, vand_rpc::HttpQuery& client,
              const vand_log::Module& log);

// Sends, as SendStat does, each file that a run claimed where locks are
// missing and did not send before it stopped (vand_file::HeldEntry::
// AbandonedClaims), with the panel name `panel`: one run takes each over.
// A claim that cannot be sent is logged and left for a later run; nothing
// is thrown for it.
void SendAbandonedClaims(const std::string& panel, const vand_file::HeldEntry& stat, vand_rpc::HttpQuery& client,
                         const vand_log::Module& log);

}  // namespace qorstat
