// Points in time of the wall clock, with nanosecond precision.
#pragma once

#include <cstdint>

namespace vand_date {

class AccurateDateTime {
 public:
  // Moves the value in place by `days` times 24 hours (back when negative).
  void AddDays(int days);
  // Nanoseconds since the epoch.
  std::int64_t Nanoseconds() const { return ns_; }

 protected:
  explicit AccurateDateTime(std::int64_t ns) : ns_(ns) {}

 private:
  friend bool operator<(const AccurateDateTime& a, const AccurateDateTime& b);
  std::int64_t ns_;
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
