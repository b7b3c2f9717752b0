// Locales, as far as date formatting needs them.
#pragma once

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFLocale* CFLocaleRef;

CF_EXPORT CFTypeID CFLocaleGetTypeID(void);
// The user's locale for dates and times: the one the environment names (LC_ALL, LC_TIME, LANG),
// or the POSIX locale when that one is not installed.
CF_EXPORT CFLocaleRef CFLocaleCopyCurrent(void);

CF_EXTERN_C_END
