// The SystemConfiguration stand-in's kinds (systemconfiguration/Control.h): the console user
// and the network settings.
//
//   {"kind":"sc.consoleUser","user":"alice"}
//       The console user by account name from now on: "" for nobody at the console,
//       "loginwindow" for the login window, null back to the login manager's record. The stores
//       that watch the console-user key are told of the change, also when the name stays.
//   {"kind":"sc.interface","name":"en0","type":"IEEE80211","displayName":"Wi-Fi"}
//       The interface's configuration type and display name. A member left out leaves that
//       setting as it is; null goes back to what the host says; an empty "type" takes the
//       interface out of the configuration.
//   {"kind":"sc.service","name":"en0","exists":true,"IPv4":true,"IPv6":false}
//       Whether the interface has a network service and whether its protocols are enabled; a
//       member left out leaves that setting as it is, a null protocol goes back to the default.
#include <optional>
#include <string>

#include "controlsocket/StandIns.h"
#include "systemconfiguration/Control.h"

namespace platform::controlsocket {

namespace {

namespace sc = platform::systemconfiguration::control;

// A member that may be left out (the setting stays), null (the default) or given.
template <typename T>
struct Setting {
  bool given = false;
  std::optional<T> value;
};

Setting<std::string> TextSetting(Fields& fields, std::string_view name) {
  Setting<std::string> setting;
  setting.given = fields.Has(name);
  fields.Get(name, setting.value);
  return setting;
}

Setting<bool> FlagSetting(Fields& fields, std::string_view name) {
  Setting<bool> setting;
  setting.given = fields.Has(name);
  if (setting.given && !fields.IsNull(name)) {
    bool value = false;
    fields.Get(name, value);
    setting.value = value;
  }
  return setting;
}

Reply ConsoleUser(const Json& request) {
  Fields fields(request);
  std::optional<std::string> user;
  fields.Require("user").Get("user", user);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  sc::SetConsoleUser(std::move(user));
  return Reply::Ok();
}

Reply Interface(const Json& request) {
  Fields fields(request);
  std::string name;
  fields.Require("name").Get("name", name);
  const auto type = TextSetting(fields, "type");
  const auto displayName = TextSetting(fields, "displayName");
  if (fields.Ok() && name.empty()) {
    fields.Fail("\"name\" must not be empty");
  }
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  if (type.given) {
    sc::SetInterfaceType(name, type.value);
  }
  if (displayName.given) {
    sc::SetInterfaceDisplayName(name, displayName.value);
  }
  return Reply::Ok();
}

Reply Service(const Json& request) {
  Fields fields(request);
  std::string name;
  fields.Require("name").Get("name", name);
  const auto exists = FlagSetting(fields, "exists");
  const auto ipv4 = FlagSetting(fields, "IPv4");
  const auto ipv6 = FlagSetting(fields, "IPv6");
  if (fields.Ok() && exists.given && !exists.value) {
    fields.Fail("\"exists\" must be true or false");
  }
  if (fields.Ok() && name.empty()) {
    fields.Fail("\"name\" must not be empty");
  }
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  if (exists.given) {
    sc::SetServiceExists(name, *exists.value);
  }
  if (ipv4.given) {
    sc::SetProtocolEnabled(name, "IPv4", ipv4.value);
  }
  if (ipv6.given) {
    sc::SetProtocolEnabled(name, "IPv6", ipv6.value);
  }
  return Reply::Ok();
}

}  // namespace

void RegisterSystemConfigurationKinds(Registry& registry) {
  registry.Register("sc.consoleUser", ConsoleUser);
  registry.Register("sc.interface", Interface);
  registry.Register("sc.service", Service);
}

}  // namespace platform::controlsocket
