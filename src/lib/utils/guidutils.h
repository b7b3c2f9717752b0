// GUIDs: new ones, and their text.
//
// Contract:
//  - `NewGuid` gives the 16 bytes of a new random identifier made by the platform, taken in
//    order as the GUID's memory image. The nil GUID only if the system's random source cannot be
//    read.
//  - `GuidToString` writes 36 characters, upper-case hexadecimal in the groups 8-4-4-4-12
//    joined by "-", without braces (the identifiers' own text form, "{}" of `_TlmUuid`, is
//    lower case).
//  - `StringToTlmUuid` reads the same grouping with hexadecimal digits of either case and at
//    most 8, 4, 4 and 2 digits per field, as scanf reads "%08x-%04x-%04x-%02x%02x-%02x..."
//    (so a field may have fewer digits, and text after the last field is ignored). Text in
//    braces is refused. Only when all eleven fields are read is the output filled and true
//    returned; otherwise the output is left as it was.
//  - No shared state: any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/guid.h"
#include "base/platformString.h"
#include "tracker/eventTypes.h"

namespace telemetry::guidutils {

_GUID NewGuid();

quelt::PlatformString GuidToString(const _GUID& guid);

bool StringToTlmUuid(std::string_view text, _TlmUuid& uuid);
// The wide text converted to UTF-8, then read as StringToTlmUuid does; false when it does not
// convert.
bool WstringToTlmUuid(std::wstring_view text, _TlmUuid& uuid);

_GUID TlmUuidToGuid(const _TlmUuid& uuid);

}  // namespace telemetry::guidutils
