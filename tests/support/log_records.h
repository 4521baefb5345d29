// Reading the command's log back in the tests: each record as
// "LEVEL: message", without the time, process id and channel in front; and
// the records that the command writes for the panel 'qorvand', in that form.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace qorstat_test {

// The records of the log file `path`; none when it does not exist. A line
// that is not a record of the command's channel is kept whole, marked.
inline std::vector<std::string> ReadLogRecords(const std::string& path) {
  std::vector<std::string> records;
  if (!PathExists(path)) return records;
  std::istringstream lines(ReadFile(path));
  const std::string channel = "] qorvand.main ";
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(channel);
    records.push_back(at == std::string::npos ? "unexpected record: " + line : line.substr(at + channel.size()));
  }
  return records;
}

// The start of a run, and of its sweep.
inline constexpr const char* kStarted = "NOTICE: qorstat sender started for 'qorvand'";
inline constexpr const char* kCleaning = "NOTICE: Cleaning stat dir";
// The sweep could not go through the stat dir.
inline constexpr const char* kClearFailed = "WARNING: Failed to clear statdir";

// A try that failed, with the part of a response that arrived.
inline std::string Failure(int attempt, const std::string& response = "") {
  return "WARNING: Failed to send 'qorvand' stats on " + std::to_string(attempt) + " try: '" + response + "'";
}

// A try that was answered with the status `code`.
inline std::string Success(int attempt, int code) {
  return "NOTICE: Data for 'qorvand' successfully sent on " + std::to_string(attempt) + " try (code " +
         std::to_string(code) + ")";
}

// The sweep's removal of `stat`, the path as the record shows it.
inline std::string Removal(const std::string& stat) { return "NOTICE: File '" + stat + "' is too old. Remove it"; }

}  // namespace qorstat_test
