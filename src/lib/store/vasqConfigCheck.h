// Checks that the root daemon applies before it trusts the analytics agent's configuration.
//
// The agent's configuration file (JSON with "Enabled" and "DatabasePath") is written by another
// program, yet it tells the root daemon which SQLite file to open and perhaps create. Its
// content is acted upon only when these checks pass; on a refusal the caller treats the
// configuration as absent (forwarding disabled) and the reason is logged.
//
// Contract:
//  1. `CheckVasqConfigFile` accepts a regular file that is owned by root and not writable by
//     group or others, in a folder owned by root that group and others cannot write (a sticky
//     folder may be writable by others: nobody can replace root's file in it). Neither the
//     file nor its folder may be a symbolic link (links further up the path are followed); the
//     file is opened below the checked folder without following one, so the two checks
//     describe the same file. Nothing is read from the file.
//     Results: 0; 8 "NotFound" when the file does not exist (not logged: a missing file is the
//     normal "not configured"); 21 "InvalidFile" when a rule is broken; 25 "FileSystemError"
//     when the folder or file cannot be examined.
//  2. `CheckVasqDatabasePath` accepts an absolute path without a ".." component and without
//     a zero byte; anything else gives 20 "InvalidPath".
//  3. Both are cheap (a few system calls, no lock) and may be called from any thread, every
//     time the configuration is read. A refusal is logged at warning level through `logger`
//     (which may be empty).
#pragma once

#include <memory>

#include "base/platformString.h"
#include "log/logger.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::store {

TlmStatus CheckVasqConfigFile(const quelt::PlatformString& path,
                              const std::shared_ptr<quelt::log::Logger>& logger);

TlmStatus CheckVasqDatabasePath(const quelt::PlatformString& path,
                                const std::shared_ptr<quelt::log::Logger>& logger);

}  // namespace telemetry::store
