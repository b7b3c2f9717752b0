/*
 * Turns one failed log-on record into an authentication message, or into nothing when the record's
 * line is not the console's.
 */
#include "failedLogonFeed.h"

#include "loginrecords/ConsoleLines.h"

namespace platform::endpointsecurity::detail {

std::optional<control::Message> FailedLogonMessage(const loginrecords::FailedLogin& login) {
  if (!loginrecords::IsConsoleLine(login.line)) {
    return std::nullopt;
  }
  control::Process instigator;
  instigator.pid = login.pid;
  instigator.sessionId = static_cast<uint32_t>(login.session);
  instigator.executable = kLoginWindowPath;
  control::Authentication authentication;
  authentication.success = false;
  authentication.type = ES_AUTHENTICATION_TYPE_OD;
  // The same process is copied twice, as the authentication's instigator here and as the message's
  // own process below, so its fields must be filled before this point.
  authentication.instigator = instigator;
  authentication.recordType = "Users";
  authentication.recordName = login.account.value_or("");
  control::Message message;
  message.type = ES_EVENT_TYPE_NOTIFY_AUTHENTICATION;
  message.time = login.time;
  message.process = instigator;
  message.authentication = std::move(authentication);
  return message;
}

}  // namespace platform::endpointsecurity::detail
