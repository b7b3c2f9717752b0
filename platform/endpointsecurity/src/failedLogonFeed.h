// The machine's failed log-ons as Endpoint Security tells them: a failed Open Directory
// authentication of a user record, instigated by the login window, for each failed log-on on a
// line of the console (the login window stands for the seat's own log-in); a log-on from
// elsewhere (ssh, a pseudo-terminal) is not the login window's and gives no message.
#pragma once

#include <optional>

#include "endpointsecurity/Control.h"
#include "loginrecords/FailedLogins.h"

namespace platform::endpointsecurity::detail {

inline constexpr const char* kLoginWindowPath =
    "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow";

// The message of one failed log-on; nothing for a line that is not the console's. The record's
// name is the account's, or empty when the name typed was no account's.
std::optional<control::Message> FailedLogonMessage(const loginrecords::FailedLogin& login);

}  // namespace platform::endpointsecurity::detail
