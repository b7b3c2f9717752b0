// The application's switches and settings, in "config.ini" (the table before the "/" and the
// key after it). Each is read once, when the step of `TlmApp` that needs it runs; a later
// change of the file creates or removes nothing. The switches of HttpTracker, BatteryTracker,
// PowerTracker, StorageTracker, QuorvTvAgentForwarder, QuorvZolForwarder, KsmNotifier and
// Tarnwick are declared so that reading and writing them is valid, but drive nothing.
#pragma once

#include "config/optionStorage.h"

namespace telemetry::tlmAppConfig {

using quelt::config::options::DeclareOption;

inline constexpr DeclareOption<bool> RemoteServerEnabled{"RemoteServer/Enabled", true};
inline constexpr DeclareOption<const char*> RemoteServerEndpointGuid{"RemoteServer/EndpointGuid",
                                                                     ""};
inline constexpr DeclareOption<bool> TimeTrackerEnabled{"TimeTracker/Enabled", false};
inline constexpr DeclareOption<int> TimeTrackerNum{"TimeTracker/TrackerNum", 1};
inline constexpr DeclareOption<bool> AssetInfoTrackerEnabled{"AssetInfoTracker/Enabled", true};
inline constexpr DeclareOption<bool> NetTrackerEnabled{"NetTracker/Enabled", true};
inline constexpr DeclareOption<bool> HWDeviceTrackerEnabled{"HWDeviceTracker/Enabled", true};
inline constexpr DeclareOption<bool> DisplayEventTrackerEnabled{"DisplayEventTracker/Enabled",
                                                                true};
inline constexpr DeclareOption<bool> DeviceEventTrackerEnabled{"DeviceEventTracker/Enabled", true};
inline constexpr DeclareOption<bool> HttpTrackerEnabled{"HttpTracker/Enabled", true};
inline constexpr DeclareOption<bool> OSUpdateTrackerEnabled{"OSUpdateTracker/Enabled", true};
inline constexpr DeclareOption<bool> UserActionTrackerEnabled{"UserActionTracker/Enabled", true};
inline constexpr DeclareOption<bool> AppEventTrackerEnabled{"AppEventTracker/Enabled", true};
inline constexpr DeclareOption<bool> ProcessTrackerEnabled{"ProcessTracker/Enabled", true};
inline constexpr DeclareOption<bool> PerformanceTrackerEnabled{"PerformanceTracker/Enabled", true};
inline constexpr DeclareOption<bool> ForegroundTrackerEnabled{"ForegroundTracker/Enabled", true};
inline constexpr DeclareOption<bool> ServiceTrackerEnabled{"ServiceTracker/Enabled", true};
inline constexpr DeclareOption<bool> LatencyTrackerEnabled{"LatencyTracker/Enabled", true};
inline constexpr DeclareOption<bool> BatteryTrackerEnabled{"BatteryTracker/Enabled", true};
inline constexpr DeclareOption<bool> PowerTrackerEnabled{"PowerTracker/Enabled", true};
inline constexpr DeclareOption<bool> StorageTrackerEnabled{"StorageTracker/Enabled", true};
inline constexpr DeclareOption<bool> WebAppTrackerEnabled{"WebAppTracker/Enabled", true};
inline constexpr DeclareOption<bool> LogForwarderEnabled{"LogForwarder/Enabled", false};
inline constexpr DeclareOption<bool> LoopbackForwarderEnabled{"LoopbackForwarder/Enabled", true};
inline constexpr DeclareOption<bool> QuorvTvAgentForwarderEnabled{"QuorvTvAgentForwarder/Enabled",
                                                                  true};
inline constexpr DeclareOption<bool> QuorvZolForwarderEnabled{"QuorvZolForwarder/Enabled", true};
inline constexpr DeclareOption<bool> NetworkForwarderEnabled{"NetworkForwarder/Enabled", true};
inline constexpr DeclareOption<bool> SessionMonitorEnabled{"SessionMonitor/Enabled", true};
inline constexpr DeclareOption<bool> ProcessMonitorEnabled{"ProcessMonitor/Enabled", true};
inline constexpr DeclareOption<bool> KsmNotifierEnabled{"KsmNotifier/Enabled", true};
inline constexpr DeclareOption<bool> InSessionMonitorEnabled{"TlmUserSessionMonitor/Enabled", true};
inline constexpr DeclareOption<bool> InSessionMonitorTestMode{"TlmUserSessionMonitor/TestMode",
                                                              false};
inline constexpr DeclareOption<bool> SessionEventSourceEnabled{"SessionEventSource/Enabled", false};
inline constexpr DeclareOption<bool> ESMonitorEnabled{"MacESMonitor/Enabled", false};
inline constexpr DeclareOption<bool> WSMonitorEnabled{"MacWSMonitor/Enabled", false};
inline constexpr DeclareOption<bool> IOPwrMonitorEnabled{"IOPwrMonitor/Enabled", false};
inline constexpr DeclareOption<bool> TarnwickEnabled{"Tarnwick/Enabled", true};

}  // namespace telemetry::tlmAppConfig
