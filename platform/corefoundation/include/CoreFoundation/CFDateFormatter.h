// Dates as text in a locale's style.
//
// Contract: the date and time styles map onto the locale's own forms (the short date style is the
// locale's date form, the medium time style its time form), date before time, joined by ", ".
// Without a time zone set (kCFDateFormatterTimeZone) the text is in the process's local time.
// A formatter is used by one thread at a time.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDate.h>
#include <CoreFoundation/CFLocale.h>

CF_EXTERN_C_BEGIN

typedef struct __CFDateFormatter* CFDateFormatterRef;

typedef CFIndex CFDateFormatterStyle;
enum {
  kCFDateFormatterNoStyle = 0,
  kCFDateFormatterShortStyle = 1,
  kCFDateFormatterMediumStyle = 2,
  kCFDateFormatterLongStyle = 3,
  kCFDateFormatterFullStyle = 4,
};

// Property key; its value is a CFTimeZoneRef.
CF_EXPORT const CFStringRef kCFDateFormatterTimeZone;

CF_EXPORT CFTypeID CFDateFormatterGetTypeID(void);
// NULL for an unknown style.
CF_EXPORT CFDateFormatterRef CFDateFormatterCreate(CFAllocatorRef allocator, CFLocaleRef locale,
                                                   CFDateFormatterStyle dateStyle,
                                                   CFDateFormatterStyle timeStyle);
// Unknown keys, and values of the wrong type, are ignored.
CF_EXPORT void CFDateFormatterSetProperty(CFDateFormatterRef formatter, CFStringRef key,
                                          CFTypeRef value);
// NULL when the date lies outside what the system calendar can show.
CF_EXPORT CFStringRef CFDateFormatterCreateStringWithDate(CFAllocatorRef allocator,
                                                          CFDateFormatterRef formatter,
                                                          CFDateRef date);

CF_EXTERN_C_END
