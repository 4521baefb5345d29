// Fuzz target: vand_log::FormatRecord.
//
// Whatever the message, a record must be one line with no raw control
// character (no byte below 0x20, no 0x7F), laid out as
// "YYYY-MM-DD HH:MM:SS.mmm [pid] qorvand.main LEVEL: message", and every
// printable byte of the message must appear, in order, in the message part.
// A message without control characters and backslashes must appear
// unchanged, and every message must read back from its record exactly: the
// escapes ("\\", "\n", "\r", "\t", "\xHH") map back to one text only.
// The first input byte chooses the level (out-of-range levels included), the
// rest is the message.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../support/log_escape.h"
#include "fuzz_check.h"
#include "vand/log.h"

namespace {

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The syslog severity names.
constexpr const char* kSeverityNames[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};

// Checks "YYYY-MM-DD HH:MM:SS.mmm " at the start of `record`; returns its length.
std::size_t CheckStamp(std::string_view record) {
  constexpr std::string_view kPattern = "dddd-dd-dd dd:dd:dd.ddd ";
  Check(record.size() > kPattern.size(), "the record is longer than its time stamp");
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    if (kPattern[i] == 'd') {
      Check(IsDigit(record[i]), "the time stamp has digits where digits belong");
    } else {
      Check(record[i] == kPattern[i], "the time stamp has its separators");
    }
  }
  return kPattern.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Levels from -128 to 127: the eight severities and many that are not.
  const vand_log::Level level = static_cast<int>(data[0]) - 128;
  const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string label = "qorvand.main";

  const std::string record = vand_log::FormatRecord(label, level, message);

  for (const char c : record) Check(!IsControl(c), "the record holds no raw control character");

  // The time stamp and the process id.
  std::string_view rest = record;
  rest.remove_prefix(CheckStamp(rest));
  const std::string pid = "[" + std::to_string(static_cast<long>(::getpid())) + "] ";
  Check(rest.substr(0, pid.size()) == pid, "the process id follows the time stamp");
  rest.remove_prefix(pid.size());

  // The channel, then the level up to the first ": ".
  Check(rest.substr(0, label.size() + 1) == label + " ", "the channel follows the process id");
  rest.remove_prefix(label.size() + 1);
  const std::size_t colon = rest.find(": ");
  Check(colon != std::string_view::npos, "the level ends with \": \"");
  const std::string_view level_text = rest.substr(0, colon);
  if (level >= 0 && level <= 7) {
    Check(level_text == kSeverityNames[level], "a severity is shown by its syslog name");
  } else {
    Check(!level_text.empty(), "an unknown level is shown somehow");
  }
  const std::string_view shown = rest.substr(colon + 2);

  // The message's printable bytes appear in order.
  std::size_t at = 0;
  bool has_escape = false;
  for (const char c : message) {
    if (c == '\\') has_escape = true;
    if (IsControl(c)) {
      has_escape = true;
      continue;
    }
    at = shown.find(c, at);
    Check(at != std::string_view::npos, "the message's printable bytes appear in order");
    ++at;
  }
  if (!has_escape) Check(shown == message, "a message without control characters or backslashes is shown unchanged");
  const std::optional<std::string> back = qorstat_test::UnescapeLogMessage(shown);
  Check(back.has_value(), "the record holds only the escapes the log writes");
  Check(*back == message, "the record reads back as exactly its message");
  return 0;
}
