/*
 * Lays out a working directory under dir_ and runs the command in it. Tests plant files first,
 * then Run or RunProgram starts a program there, so its relative paths resolve inside dir_.
 * LogRecords afterwards reads back the log found there.
 */
#include "command_env.h"

#include <sstream>

namespace qorstat_test {

CommandEnv::CommandEnv() {
  MakeDirs(dir_ / "var/qorstat");
  MakeDirs(dir_ / "etc");
}

std::string CommandEnv::AddStat(const std::string& name, std::string_view content) {
  std::string relative = "var/qorstat/" + name;
  WriteFile(dir_ / relative, content);
  // Relative, so that it serves both as the command's FILE argument and, joined to dir_, as the
  // test's own path.
  return relative;
}

void CommandEnv::SetHostId(std::string_view content) { WriteFile(HostIdPath(), content); }

RunResult CommandEnv::Run(const std::vector<std::string>& args, bool unprivileged) const {
  return RunProgram(QORSTAT_LAUNCHER, args, unprivileged);
}

RunResult CommandEnv::RunProgram(const std::string& program, const std::vector<std::string>& args,
                                 bool unprivileged) const {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.cwd = dir_.Path();
  options.unprivileged = unprivileged;
  // Qualified because the member Run hides the free function here.
  return qorstat_test::Run(argv, options);
}

std::vector<std::string> CommandEnv::LogRecords() const {
  std::vector<std::string> records;
  const std::string path = dir_ / "var/log/qorvandstat.log";
  if (!PathExists(path)) return records;
  std::istringstream lines(ReadFile(path));
  const std::string channel = "] qorvand.main ";
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(channel);
    // Keeps the text after the channel: "...] qorvand.main abc" gives "abc". Other lines stay in,
    // marked, so a comparison of records exposes them.
    records.push_back(at == std::string::npos ? "unexpected record: " + line : line.substr(at + channel.size()));
  }
  return records;
}

}  // namespace qorstat_test
