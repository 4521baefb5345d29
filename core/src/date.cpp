#include "vand/date.h"

#include <time.h>

namespace vand_date {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

std::int64_t Now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

}  // namespace

void AccurateDateTime::AddDays(int days) { ns_ += static_cast<std::int64_t>(days) * kSecondsPerDay * kNanosPerSecond; }

bool operator<(const AccurateDateTime& a, const AccurateDateTime& b) { return a.ns_ < b.ns_; }

DateTime::DateTime() : AccurateDateTime(Now()) {}

DateTime::DateTime(long seconds) : AccurateDateTime(static_cast<std::int64_t>(seconds) * kNanosPerSecond) {}

}  // namespace vand_date
