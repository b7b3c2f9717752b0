// Application bundles and property-list files: the bundle of an executable, chosen text values
// of a property list, a file's modification date, the temporary folder.
//
// Contract:
//  1. GetAppPath gives the bundle that holds the path: the path up to and including its first
//     component whose name ends in ".app" (quelt::BundlePathOf); `Unexpected` when there is none.
//  2. GetPlistAttributes reads the file as a property list (XML or binary) and returns, for each
//     asked key whose value at the top level is text, that text; keys that are missing or hold
//     other values are left out. `Unexpected` when the file cannot be read as a property list
//     or its top level is not a dictionary. The file may be any user's (a bundle in /tmp): it
//     is read with quelt::ReadRegularFile, so a link, a FIFO, a device or a file over 16 MiB is
//     refused at once (`Unexpected`). GetAppAttributes does the same for the Info.plist of the
//     bundle that holds `path`.
//  3. GetResourceContentModificationDate gives the modification time as
//     "YYYY-MM-DD hh:mm:ss +0000"; `Unexpected` when the file's attributes cannot be read.
//  4. GetTemporaryDirectory gives the user's temporary folder, "/tmp" (through the fixed-path
//     helper) when the system names none; the text may end with "/".
//  5. Stateless; any thread; nothing is logged. Paths are used as given.
#pragma once

#include <map>
#include <set>
#include <string_view>

#include "base/expected.h"
#include "base/platformString.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::macos {

using PlistKeys = std::set<quelt::PlatformString>;
using PlistAttributes = std::map<quelt::PlatformString, quelt::PlatformString>;

quelt::expected<quelt::PlatformString, TlmStatus> GetAppPath(std::string_view path);
quelt::expected<PlistAttributes, TlmStatus> GetAppAttributes(const PlistKeys& keys,
                                                             std::string_view path);
quelt::expected<PlistAttributes, TlmStatus> GetPlistAttributes(const PlistKeys& keys,
                                                               std::string_view path);
quelt::expected<quelt::PlatformString, TlmStatus> GetResourceContentModificationDate(
    std::string_view path);
quelt::PlatformString GetTemporaryDirectory();

}  // namespace telemetry::macos
