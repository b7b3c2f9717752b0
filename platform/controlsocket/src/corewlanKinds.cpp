// The CoreWLAN stand-in's kinds (corewlan/Control.h).
//
//   {"kind":"wlan.interface","name":"en0","ssid":"Office","phyMode":5,"security":4,
//    "channel":{"number":36,"band":2},"rssi":-60,"transmitRate":866.7}
//       Adds the Wi-Fi interface, or sets the whole state of the one of that name. Only "name"
//       is needed: "ssid" and "channel" left out or null give none, "phyMode" 0 (none),
//       "security" the platform's unknown value, "rssi" and "transmitRate" (Mbit/s) 0. The
//       numbers are the platform's, passed through.
//   {"kind":"wlan.remove","name":"en0"}
//       Takes the interface away; replies {"ok":true,"removed":true|false}.
#include <CoreWLAN/CoreWLAN.h>

#include <optional>
#include <string>

#include "controlsocket/StandIns.h"
#include "corewlan/Control.h"

namespace platform::controlsocket {

namespace {

namespace wlan = platform::corewlan::control;

Reply SetInterface(const Json& request) {
  Fields fields(request);
  wlan::Interface interface;
  int64_t phyMode = interface.phyMode;
  int64_t security = interface.security;
  int64_t rssi = 0;
  std::optional<Json> channel;
  fields.Require("name").Get("name", interface.name).Get("ssid", interface.ssid);
  fields.Get("phyMode", phyMode).Get("security", security).Get("rssi", rssi);
  fields.Get("transmitRate", interface.transmitRate).GetObject("channel", channel);
  if (channel) {
    Fields members(*channel);
    wlan::Channel value;
    int64_t number = 0;
    int64_t band = kCWChannelBandUnknown;
    members.Require("number").Get("number", number).Get("band", band);
    if (!members.Ok()) {
      fields.Fail("\"channel\": " + members.Error());
    }
    value.number = number;
    value.band = band;
    interface.channel = value;
  }
  if (fields.Ok() && interface.name.empty()) {
    fields.Fail("\"name\" must not be empty");
  }
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  interface.phyMode = phyMode;
  interface.security = security;
  interface.rssi = rssi;
  wlan::SetInterface(interface);
  return Reply::Ok();
}

Reply RemoveInterface(const Json& request) {
  Fields fields(request);
  std::string name;
  fields.Require("name").Get("name", name);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  return Reply::Ok({{"removed", wlan::RemoveInterface(name)}});
}

}  // namespace

void RegisterCoreWLANKinds(Registry& registry) {
  registry.Register("wlan.interface", SetInterface);
  registry.Register("wlan.remove", RemoveInterface);
}

}  // namespace platform::controlsocket
