// Control interface of the SystemConfiguration stand-in, for tests and whole-program
// scenarios only; never part of the platform API.
//
// Thread safety: any thread; the values are process-wide.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::systemconfiguration::control {

// The console user reported from now on, by account name: empty text for nobody at the console,
// "loginwindow" for the login window. Ids come from the password database (0 when it has no
// such name). std::nullopt goes back to the login manager's record. Every call tells the stores
// that watch the console-user key of a change, also when the name stays the same.
void SetConsoleUser(std::optional<std::string> name);

// The file read for the login manager's record (by default "/run/systemd/seats/seat0", moved by
// TLM_ROOT).
void SetSeatFile(std::string_view path);

// Tells the stores that watch any of `keys` that their values changed.
void NotifyKeysChanged(const std::vector<std::string>& keys);

// The computer name reported from now on; std::nullopt goes back to the host name, empty text
// reports none.
void SetComputerName(std::optional<std::string> name);

// The network configuration, for what Linux cannot say (which link is Wi-Fi, say). Each takes
// effect at once: stores that watch a key whose value it changes are told before it returns.
//
// The configuration type of interface `name` ("Ethernet", "IEEE80211", ...): std::nullopt goes
// back to what the host says; empty text takes the interface out of the configuration (and
// so takes its service away; its State keys stay).
void SetInterfaceType(const std::string& name, std::optional<std::string> type);
// Its display name; std::nullopt goes back to the one of its type.
void SetInterfaceDisplayName(const std::string& name, std::optional<std::string> displayName);
// Whether the interface has a network service (it has by default).
void SetServiceExists(const std::string& name, bool exists);
// Whether the service's "IPv4" or "IPv6" protocol is enabled; std::nullopt goes back to the
// default. False, and nothing changed, for any other protocol name.
bool SetProtocolEnabled(const std::string& name, std::string_view protocol,
                        std::optional<bool> enabled);

// Back to the defaults, the network configuration's included.
void Reset();

}  // namespace platform::systemconfiguration::control
