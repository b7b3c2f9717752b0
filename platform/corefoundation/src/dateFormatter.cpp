// Locales, fixed-offset time zones and date formatters over the C library's locale support.

#include <CoreFoundation/CFDateFormatter.h>
#include <CoreFoundation/CFLocale.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFTimeZone.h>
#include <locale.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "object.h"
#include "values.h"

// Formats dates as text by turning a date style and a time style into one strftime pattern.
// CFDateFormatterCreate builds the pattern and fixes it together with a locale,
// CFDateFormatterSetProperty may attach a fixed-offset zone, and
// CFDateFormatterCreateStringWithDate splits the instant into calendar fields in that zone, or in
// local time, and hands them to strftime_l. The formatter owns a reference to its locale and to
// its zone.
struct __CFLocale final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kLocaleTypeID;
  // Takes over the locale_t, which the destructor frees.
  explicit __CFLocale(locale_t locale) : Object(kTypeID), m_locale(locale) {}
  ~__CFLocale() override { freelocale(m_locale); }
  const locale_t m_locale;
};

struct __CFTimeZone final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kTimeZoneTypeID;
  explicit __CFTimeZone(long offset) : Object(kTypeID), m_offset(offset) {}
  const long m_offset;  // seconds east of GMT
};

struct __CFDateFormatter final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kDateFormatterTypeID;
  // Takes over one reference to the locale without retaining it; the caller must already hold that
  // reference for it.
  __CFDateFormatter(CFLocaleRef locale, std::string format)
      : Object(kTypeID), m_locale(locale), m_format(std::move(format)) {}
  ~__CFDateFormatter() override {
    CFRelease(m_locale);
    if (m_zone != nullptr) {
      CFRelease(m_zone);
    }
  }
  const CFLocaleRef m_locale;      // owned
  const std::string m_format;      // strftime form of the two styles
  CFTimeZoneRef m_zone = nullptr;  // owned; none: local time
};

namespace {

// An empty string means that the part is left out, while nullptr marks an unknown style and makes
// CFDateFormatterCreate return NULL.
const char* DateForm(CFDateFormatterStyle style) {
  switch (style) {
    case kCFDateFormatterNoStyle:
      return "";
    case kCFDateFormatterShortStyle:
      return "%x";
    case kCFDateFormatterMediumStyle:
      return "%d %b %Y";
    case kCFDateFormatterLongStyle:
      return "%d %B %Y";
    case kCFDateFormatterFullStyle:
      return "%A, %d %B %Y";
    default:
      return nullptr;
  }
}

// Follows the same convention as DateForm. Long and full styles share one pattern, with the zone
// name at the end.
const char* TimeForm(CFDateFormatterStyle style) {
  switch (style) {
    case kCFDateFormatterNoStyle:
      return "";
    case kCFDateFormatterShortStyle:
      return "%H:%M";
    case kCFDateFormatterMediumStyle:
      return "%X";
    case kCFDateFormatterLongStyle:
    case kCFDateFormatterFullStyle:
      return "%X %Z";
    default:
      return nullptr;
  }
}

}  // namespace

extern "C" {

const CFStringRef kCFDateFormatterTimeZone = CFSTR("kCFDateFormatterTimeZone");

CFTypeID CFLocaleGetTypeID(void) {
  return cf::kLocaleTypeID;
}

CFLocaleRef CFLocaleCopyCurrent(void) {
  // The empty name selects the locale from the environment. If that one cannot be loaded, the "C"
  // locale takes its place.
  locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) {
    locale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  }
  if (locale == static_cast<locale_t>(nullptr)) {
    cf::Fatal(__func__, "no locale can be made");
  }
  return new __CFLocale(locale);
}

CFTypeID CFTimeZoneGetTypeID(void) {
  return cf::kTimeZoneTypeID;
}

CFTimeZoneRef CFTimeZoneCreateWithTimeIntervalFromGMT(CFAllocatorRef, CFTimeInterval interval) {
  // Written as a negated comparison so that NaN is refused as well. The limit is 64800 seconds, 18
  // hours either way, inclusive.
  if (!(std::fabs(interval) <= 18 * 3600)) {
    return nullptr;
  }
  return new __CFTimeZone(std::lround(interval));
}

CFTypeID CFDateFormatterGetTypeID(void) {
  return cf::kDateFormatterTypeID;
}

CFDateFormatterRef CFDateFormatterCreate(CFAllocatorRef, CFLocaleRef locale,
                                         CFDateFormatterStyle dateStyle,
                                         CFDateFormatterStyle timeStyle) {
  const char* date = DateForm(dateStyle);
  const char* time = TimeForm(timeStyle);
  if (date == nullptr || time == nullptr) {
    return nullptr;
  }
  std::string format = date;
  // The separator appears only between two non-empty parts: medium date with short time gives "%d
  // %b %Y, %H:%M", and short time alone gives "%H:%M".
  if (*date != '\0' && *time != '\0') {
    format += ", ";
  }
  format += time;
  if (locale == nullptr) {
    locale = CFLocaleCopyCurrent();
  } else {
    cf::Cast<__CFLocale>(locale, __func__);
    // The formatter releases its locale when destroyed, so a caller's locale needs a reference of
    // its own here; the one from CFLocaleCopyCurrent already comes with one.
    CFRetain(locale);
  }
  return new __CFDateFormatter(locale, std::move(format));
}

void CFDateFormatterSetProperty(CFDateFormatterRef formatter, CFStringRef key, CFTypeRef value) {
  auto* f = cf::MutableCast<__CFDateFormatter>(formatter, __func__);
  if (CFEqual(key, kCFDateFormatterTimeZone) && cf::Is<__CFTimeZone>(value)) {
    // Retaining first keeps the zone alive when the same one is set again. Other keys and other
    // value types are ignored.
    CFRetain(value);
    if (f->m_zone != nullptr) {
      CFRelease(f->m_zone);
    }
    f->m_zone = static_cast<CFTimeZoneRef>(value);
  }
}

CFStringRef CFDateFormatterCreateStringWithDate(CFAllocatorRef, CFDateFormatterRef formatter,
                                                CFDateRef date) {
  const auto* f = cf::Cast<__CFDateFormatter>(formatter, __func__);
  // Rounds down, so half a second before 1970 becomes -1 and not 0, as truncation would give.
  const double at = std::floor(CFDateGetAbsoluteTime(date) + kCFAbsoluteTimeIntervalSince1970);
  // Years beyond what tm_year holds are refused rather than wrapped.
  if (!(std::fabs(at) < 1e15)) {
    return nullptr;
  }
  tm fields{};
  // Declared outside the branch because fields.tm_zone points into it until strftime_l has run.
  char zoneName[32];
  if (f->m_zone != nullptr) {
    const long offset = cf::Cast<__CFTimeZone>(f->m_zone, __func__)->m_offset;
    // Shifting the instant and splitting it as UTC gives the zone's wall clock: with offset 19800,
    // 12:00 UTC comes out as 17:30.
    const time_t shifted = static_cast<time_t>(at) + offset;
    if (gmtime_r(&shifted, &fields) == nullptr) {
      return nullptr;
    }
    // The sign is printed separately, so the minutes are taken from the absolute value: -12600
    // gives 210 minutes and the name "GMT-03:30".
    const long minutes = std::labs(offset) / 60;
    if (offset == 0) {
      std::snprintf(zoneName, sizeof zoneName, "GMT");
    } else {
      std::snprintf(zoneName, sizeof zoneName, "GMT%c%02ld:%02ld", offset < 0 ? '-' : '+',
                    minutes / 60, minutes % 60);
    }
    // gmtime_r has filled these in for UTC; %Z would print that name if they were not replaced.
    fields.tm_gmtoff = offset;
    fields.tm_zone = zoneName;
  } else {
    const time_t t = static_cast<time_t>(at);
    if (localtime_r(&t, &fields) == nullptr) {
      return nullptr;
    }
  }
  char text[256];
  size_t length = strftime_l(text, sizeof text, f->m_format.c_str(), &fields,
                             cf::Cast<__CFLocale>(f->m_locale, __func__)->m_locale);
  // strftime_l returns 0 both for text that does not fit and for an empty result. With both styles
  // set to none the pattern is empty, and an empty string is the right answer.
  if (length == 0 && !f->m_format.empty()) {
    return nullptr;
  }
  return cf::MakeString(std::string(text, length));
}

}  // extern "C"
