/*
 * Converts between time values and HTTP date text, in GMT. Parsing picks one of three layouts by
 * where the first comma stands, reads each field at a fixed offset into a std::tm, then passes
 * through one shared range check before conversion. The text of the current second is kept per
 * thread, so it needs no lock.
 */
#include "server/net/http_date.h"

#include <array>
#include <cstdio>

namespace kelo::net {
namespace {

// Written by hand rather than with strftime/strptime: the names of days and
// months are fixed by HTTP and must not follow the process locale.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Case must match exactly; the -1 for an unknown name is refused later, in finish.
int monthIndex(std::string_view name) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (name == kMonths[i]) return static_cast<int>(i);
  }
  return -1;
}

// Needs exactly `count` digits, so a sign or a space fails. `*value` is written only on success,
// and the callers' four digits at most cannot overflow it.
bool digits(std::string_view text, size_t at, size_t count, int* value) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

// "hh:mm:ss" at `at`.
bool clock(std::string_view text, size_t at, std::tm* tm) {
  // The length is tested first because the indexing after it is unchecked.
  return at + 8 <= text.size() && text[at + 2] == ':' && text[at + 5] == ':' &&
         digits(text, at, 2, &tm->tm_hour) && digits(text, at + 3, 2, &tm->tm_min) &&
         digits(text, at + 6, 2, &tm->tm_sec);
}

std::optional<std::time_t> finish(std::tm tm) {
  // A month of -1 means an unknown name. Second 60 is let through for leap seconds; timegm carries
  // it into the next minute.
  if (tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  return timegm(&tm);
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buffer;
}

const std::string& CurrentHttpDate() {
  thread_local std::time_t formattedAt = -1;
  thread_local std::string formatted;
  const std::time_t now = std::time(nullptr);
  // Tested for a difference, not for a later time, so a clock set back also reformats.
  if (now != formattedAt) {
    formatted = FormatHttpDate(now);
    formattedAt = now;
  }
  return formatted;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  size_t comma = text.find(',');
  int year = 0;
  if (comma == 3) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text.substr(25) != " GMT" || !digits(text, 5, 2, &tm.tm_mday) ||
        !digits(text, 12, 4, &year) || !clock(text, 17, &tm)) {
      return std::nullopt;
    }
    tm.tm_mon = monthIndex(text.substr(8, 3));
  } else if (comma != std::string_view::npos) {
    // "Sunday, 06-Nov-94 08:49:37 GMT"
    std::string_view rest = text.substr(comma);
    // Offsets count from the comma, since the day names before it differ in length.
    if (rest.size() != 24 || rest.substr(0, 2) != ", " || rest[4] != '-' || rest[8] != '-' ||
        rest[11] != ' ' || rest.substr(20) != " GMT" || !digits(rest, 2, 2, &tm.tm_mday) ||
        !digits(rest, 9, 2, &year) || !clock(rest, 12, &tm)) {
      return std::nullopt;
    }
    // 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
    year += year < 70 ? 2000 : 1900;
    tm.tm_mon = monthIndex(rest.substr(5, 3));
  } else {
    // "Sun Nov  6 08:49:37 1994"
    if (text.size() != 24 || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' ||
        text[19] != ' ' || !clock(text, 11, &tm) || !digits(text, 20, 4, &year)) {
      return std::nullopt;
    }
    // asctime pads a one-digit day with a space.
    if (text[8] == ' ') {
      if (!digits(text, 9, 1, &tm.tm_mday)) return std::nullopt;
    } else if (!digits(text, 8, 2, &tm.tm_mday)) {
      return std::nullopt;
    }
    tm.tm_mon = monthIndex(text.substr(4, 3));
  }
  tm.tm_year = year - 1900;
  return finish(tm);
}

}  // namespace kelo::net
