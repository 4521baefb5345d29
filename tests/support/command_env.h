// A working directory for one run of the command: var/qorstat for statistics
// files, etc/ for the host identifier (the test builds read "etc/machine-id"
// relative to the working directory), and var/log for the log.
#pragma once

#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace qorstat_test {

class CommandEnv {
 public:
  CommandEnv();

  const std::string& Path() const { return dir_.Path(); }
  std::string operator/(std::string_view name) const { return dir_ / name; }

  // Writes a statistics file into the stat dir; returns its relative path.
  std::string AddStat(const std::string& name, std::string_view content = "stats");
  // Writes the host identifier file.
  void SetHostId(std::string_view content);
  std::string HostIdPath() const { return dir_ / "etc/machine-id"; }

  // Runs the launcher with `args` (after the command name) in this directory.
  RunResult Run(const std::vector<std::string>& args, bool unprivileged = false) const;
  // Runs `program` (another copy of the launcher) the same way.
  RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                       bool unprivileged = false) const;

  // The log records as "LEVEL: message", without time, process id and channel.
  std::vector<std::string> LogRecords() const;

 private:
  TempDir dir_;
};

}  // namespace qorstat_test
