// Points in time of the wall clock, with nanosecond precision, over the whole
// range of a file's modification time.
#pragma once

#include <cstdint>

struct timespec;

namespace vand_date {

class AccurateDateTime {
 public:
  // Moves the value in place by `days` times 24 hours (back when negative).
  // Saturates at the ends of the range instead of wrapping around.
  void AddDays(int days);
  // Whole seconds since the epoch, and the nanoseconds past them (0 to 999999999).
  std::int64_t Seconds() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }

 protected:
  AccurateDateTime(std::int64_t seconds, std::int32_t nanos) : seconds_(seconds), nanos_(nanos) {}
  explicit AccurateDateTime(const struct ::timespec& time);

 private:
  friend bool operator<(const AccurateDateTime& a, const AccurateDateTime& b);
  std::int64_t seconds_;
  std::int32_t nanos_;
};

// True when `a` lies strictly before `b`.
bool operator<(const AccurateDateTime& a, const AccurateDateTime& b);

class DateTime : public AccurateDateTime {
 public:
  // Now, from the system's real-time clock.
  DateTime();
  // The moment `seconds` after the epoch.
  explicit DateTime(long seconds);
};

}  // namespace vand_date
