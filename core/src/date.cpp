/*
 * Holds a moment as whole seconds plus nanoseconds, so shifting by days changes only the seconds
 * and ordering looks at the seconds first.
 */
#include "vand/date.h"

#include <time.h>

#include <limits>

namespace vand_date {
namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

struct timespec Now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

void AccurateDateTime::AddDays(int days) {
  // days * 86400 always fits; the sum may not, near the ends of the range.
  const std::int64_t delta = static_cast<std::int64_t>(days) * kSecondsPerDay;
  if (__builtin_add_overflow(seconds_, delta, &seconds_)) {
    // The builtin has already stored the wrapped sum in seconds_, so it must be overwritten; the
    // sign of delta tells which end was passed.
    seconds_ = delta > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
}

bool operator<(const AccurateDateTime& a, const AccurateDateTime& b) {
  // Nanoseconds count only when the seconds tie: 5 s + 900 ns comes before 6 s + 0 ns.
  return a.seconds_ != b.seconds_ ? a.seconds_ < b.seconds_ : a.nanos_ < b.nanos_;
}

AccurateDateTime::AccurateDateTime(const struct ::timespec& time)
    : seconds_(time.tv_sec), nanos_(static_cast<std::int32_t>(time.tv_nsec)) {}

DateTime::DateTime() : AccurateDateTime(Now()) {}

DateTime::DateTime(long seconds) : AccurateDateTime(seconds, 0) {}

}  // namespace vand_date
