#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace velmora::testing {

// The local time zone is `zone` (a TZ value) while it lives. Windows' C runtime takes only the simple
// form "UTC0" or "CST-8", without rules for daylight saving.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    set(zone);
  }
  ~TimeZone() { set(previous_ ? previous_->c_str() : nullptr); }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  static void set(const char* zone) {
#ifdef _WIN32
    _putenv_s("TZ", zone ? zone : "");
    _tzset();
#else
    zone ? ::setenv("TZ", zone, 1) : ::unsetenv("TZ");
    ::tzset();
#endif
  }

  std::optional<std::string> previous_;
};

}  // namespace velmora::testing
