#include "command_env.h"

#include "log_records.h"

namespace qorstat_test {

CommandEnv::CommandEnv() {
  MakeDirs(dir_ / "var/qorstat");
  MakeDirs(dir_ / "etc");
}

std::string CommandEnv::AddStat(const std::string& name, std::string_view content) {
  std::string relative = "var/qorstat/" + name;
  WriteFile(dir_ / relative, content);
  return relative;
}

void CommandEnv::SetHostId(std::string_view content) { WriteFile(HostIdPath(), content); }

RunResult CommandEnv::Run(const std::vector<std::string>& args, bool unprivileged) const {
  if (unprivileged && IsRoot()) {
    // The build tree may lie where the unprivileged user cannot reach it (a
    // checkout under a private directory): run a copy of the launcher with
    // its module and core library from a directory of this test's own.
    const std::string bin = dir_ / "bin";
    for (const char* file : {QORSTAT_LAUNCHER, QORSTAT_MODULE, QORSTAT_CORE_LIBRARY}) {
      const std::string path = file;
      WriteFile(bin + path.substr(path.rfind('/')), ReadFile(path), 0755);
    }
    return RunProgram(bin + "/qorvandstat", args, unprivileged);
  }
  return RunProgram(QORSTAT_LAUNCHER, args, unprivileged);
}

RunResult CommandEnv::RunProgram(const std::string& program, const std::vector<std::string>& args,
                                 bool unprivileged) const {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.cwd = dir_.Path();
  options.unprivileged = unprivileged;
  return qorstat_test::Run(argv, options);
}

std::vector<std::string> CommandEnv::LogRecords() const { return ReadLogRecords(dir_ / "var/log/qorvandstat.log"); }

}  // namespace qorstat_test
