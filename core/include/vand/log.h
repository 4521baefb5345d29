// The process log. vand_log::Init opens "var/log/<name>.log" under the working
// directory; channels (vand_log::Module) write records to it. A record is one
// line: local time with milliseconds, process id, channel, level, message. It
// is written with one write(2), appended whole; should the system take only
// part of it, the rest follows in further writes. A record that a failed
// write cut short (a full disk, the file size limit) stays as the part of a
// line that was written; the next record of any process that shares the log
// begins on a line of its own, as each record looks at the log's last byte,
// under a lock of the log that its writers take for each record, just before
// it is written. Levels are syslog severities, 0 (EMERG) to 7 (DEBUG).
#pragma once

#include <string>
#include <string_view>

namespace vand_log {

using Level = int;

inline constexpr Level kEmerg = 0;
inline constexpr Level kAlert = 1;
inline constexpr Level kCrit = 2;
inline constexpr Level kErr = 3;
inline constexpr Level kWarning = 4;
inline constexpr Level kNotice = 5;
inline constexpr Level kInfo = 6;
inline constexpr Level kDebug = 7;

// Opens (creating directories and the file as needed) the log of this
// process, appending, and admits the records of `level` and below. A later
// call replaces the earlier log. Throws when the log cannot be opened, and
// at once, without waiting, when its path names anything but a regular file
// or /dev/null (a FIFO, a socket, a device). The log's descriptor is never
// 0, 1 or 2, even when the process started with those closed.
void Init(const std::string& name, Level level);

// While a Batch lives, the lock of the log that a record takes is kept from
// one record of this process to the next, and given back after every 64
// records and when the last Batch goes: a run of records, as the sweep
// writes one for each file it removes, then takes the lock once for many
// records rather than once for each, while another process waits for it no
// longer than a few records take. What it holds between records is a lock
// only; each record still looks at the log's last byte. Nests; not
// thread-safe.
class Batch {
 public:
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
};

// A named channel of the process log. Cheap; holds only its name.
class Module {
 public:
  // `name` is the channel, `product` the part of the suite it belongs to;
  // records show them as "<product>.<name>".
  Module(std::string name, std::string product);

  // True when the log is initialised and admits `level`.
  bool Check(Level level) const;

  // Formats like printf and appends one record. Control characters of the
  // message are escaped so that the record stays one line, and so is the
  // backslash, so that a record reads back as exactly one message: "\\" for
  // a backslash, "\n", "\r", "\t", and "\xHH" (upper-case hex) for the other
  // bytes below 0x20 and 0x7F. Throws when the log is not initialised or the
  // record cannot be written.
  void Write(Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  const std::string& Name() const { return label_; }

 private:
  std::string label_;
};

// The text of a record without its ending newline, as Write lays it out.
// Exposed so that the layout can be checked without a log file.
std::string FormatRecord(const std::string& label, Level level, std::string_view message);

}  // namespace vand_log
