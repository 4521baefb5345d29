// Reading the command's log back in the tests: each record as
// "LEVEL: message", without the time, process id and channel in front.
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

}  // namespace qorstat_test
