#include <vector>

#include "base/accounts.h"
#include "macos/utils/userUtils.h"

namespace telemetry::macos {

namespace detail {

bool IsLocalUserId(std::uint32_t uid) noexcept { return uid >= 1000 && uid <= 60000; }

std::string_view FullNameFromGecos(const char* gecos) noexcept {
  if (gecos == nullptr) {
    return {};
  }
  const std::string_view text(gecos);
  return text.substr(0, text.find(','));
}

}  // namespace detail

namespace {

// One name of every local user, as `pick` takes it from the account (an empty name is left out),
// in the order of the database; an empty list when the database cannot be read.
template <typename Pick>
std::vector<quelt::PlatformString> ListLocalUsers(Pick pick) {
  std::vector<quelt::PlatformString> names;
  const auto accounts = quelt::AllAccounts();
  if (!accounts) {
    return names;
  }
  for (const quelt::Account& account : *accounts) {
    if (!detail::IsLocalUserId(account.uid)) {
      continue;
    }
    const std::string_view name = pick(account);
    if (!name.empty()) {
      names.emplace_back(name);
    }
  }
  return names;
}

}  // namespace

std::vector<quelt::PlatformString> UserUtils::ListConsoleUsers() {
  return ListLocalUsers(
      [](const quelt::Account& account) { return detail::FullNameFromGecos(account.gecos.c_str()); });
}

std::vector<quelt::PlatformString> UserUtils::ListLocalUserNames() {
  return ListLocalUsers([](const quelt::Account& account) { return std::string_view(account.name); });
}

quelt::PlatformString UserUtils::GetUserName(std::uint32_t uid) {
  const auto account = quelt::AccountOfUid(static_cast<uid_t>(uid));
  if (!account || !*account) {
    return {};
  }
  return quelt::PlatformString((*account)->name);
}

quelt::expected<std::uint32_t, TlmStatus> UserUtils::GetUserID(
    const quelt::PlatformString& name) const {
  const auto account = quelt::AccountNamed(name);
  if (!account || !*account) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return static_cast<std::uint32_t>((*account)->uid);
}

}  // namespace telemetry::macos
