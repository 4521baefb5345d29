#include "statdir/clean_stat_dir.h"

#include <string>

#include "vand/date.h"
#include "vand/file.h"
#include "vand/log.h"

namespace qorstat {
namespace {

constexpr int kMaxAgeDays = 3;

// A statistics file: "*.stat", or "*.raw" whose name begins with "qor".
bool IsStatFile(const vand_file::Dir& dir) {
  if (dir.HasExt(".stat")) return true;
  return dir.HasExt(".raw") && dir.HasPrefix("qor");
}

}  // namespace

void CleanStatDir(const vand_file::HeldEntry& stat_dir, const vand_log::Module& log) {
  try {
    if (log.Check(vand_log::kNotice)) log.Write(vand_log::kNotice, "Cleaning stat dir");
    // One record for each file removed: the log's lock is taken once for
    // many of them.
    const vand_log::Batch batch;
    vand_file::Dir dir(stat_dir, vand_file::kListEntries);
    while (dir.Read()) {
      // The name tests come first: they cost nothing, and an entry that is
      // no statistics file by name need not be looked at.
      if (!IsStatFile(dir)) continue;
      const vand_file::Info info = dir.Info(vand_file::kEntryItself);
      if (info.IsMissed() || !info.IsFile()) continue;

      // The threshold is taken anew for each candidate, at its test.
      vand_date::DateTime threshold;
      threshold.AddDays(-kMaxAgeDays);
      const vand_date::DateTime file_time(info.Time());
      if (threshold < file_time) continue;

      // A file that a run holds is that run's; one that changed since it was
      // looked at is no longer the stale file: both stay, unsaid.
      if (!dir.TakeEntry()) continue;
      const std::string name = dir.FullName();
      if (log.Check(vand_log::kNotice)) {
        log.Write(vand_log::kNotice, "File '%s' is too old. Remove it", name.c_str());
      }
      // Changed while its record was written: it stays, and the log says so.
      if (!dir.RemoveEntry() && log.Check(vand_log::kNotice)) {
        log.Write(vand_log::kNotice, "File '%s' changed since it was looked at. Keep it", name.c_str());
      }
    }
  } catch (...) {
    // The listing is closed by now; neither the cause nor the entry is logged.
    if (log.Check(vand_log::kWarning)) log.Write(vand_log::kWarning, "Failed to clear statdir");
  }
}

}  // namespace qorstat
