// The machine's failed log-ons as the audit trail records an authentication that failed: an
// AUE_auth_user record of the password-checking program (run as root), whose text names the
// account only when the name typed was one of this machine's accounts.
#include <bsm/audit_uevents.h>
#include <bsm/libbsm.h>

#include <cstdio>
#include <string>

#include "bsm/Control.h"
#include "bsm/Feed.h"
#include "loginrecords/FailedLogins.h"
#include "machineFeeds.h"

namespace platform::bsm::detail {

namespace {

constexpr uint32_t kUnknownId = static_cast<uint32_t>(-1);

class FailedLogonFeed : public Feed {
 public:
  explicit FailedLogonFeed(std::unique_ptr<loginrecords::FailedLoginWatch> watch)
      : m_watch(std::move(watch)) {}

 private:
  std::unique_ptr<loginrecords::FailedLoginWatch> m_watch;
};

}  // namespace

std::string FailedLogonRecord(const loginrecords::FailedLogin& login) {
  control::Subject subject;
  subject.auid = kUnknownId;  // nobody has logged on yet
  subject.pid = static_cast<uint32_t>(login.pid);
  subject.sid = static_cast<uint32_t>(login.session);
  // A name that is no account of this machine (a password typed into the name's field, say)
  // is left out: the reader finds no account and says "Unknown".
  std::string text = login.account ? "Verify password for record type Users '" + *login.account +
                                         "' on " + login.line
                                   : "Verify password on " + login.line;
  return control::RecordWriter(AUE_auth_user, AUT_HEADER32, 0, login.time)
      .WithSubject(subject)
      .WithText(text)
      .WithReturn32(1, 1)  // failure
      .Finish();
}

std::unique_ptr<Feed> StartFailedLogonFeed() {
  std::string error;
  std::unique_ptr<loginrecords::FailedLoginWatch> watch = loginrecords::WatchFailedLogins(
      [](const loginrecords::FailedLogin& login) { feed::Publish(FailedLogonRecord(login)); },
      &error);
  if (!watch) {
    fprintf(stderr, "audit pipe: the machine's failed log-ons are not available (%s)\n",
            error.c_str());
    fflush(stderr);
    return nullptr;
  }
  return std::make_unique<FailedLogonFeed>(std::move(watch));
}

}  // namespace platform::bsm::detail
