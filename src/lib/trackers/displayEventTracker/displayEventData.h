// The data of the display tracker's four plain events: "Screen Saver On" and "Screen Saver Off"
// (the console user at the time of the notification) and "Sleep" and "Wake" (how long the
// transition took).
//
// Contract:
//  - The two screen-saver classes share their tables, as do "Sleep" and "Wake"; each has one
//    version, and its client API and analytics tables list the same properties.
//  - "domain" is never set: always absent (empty text, empty list, hash 0).
//  - The events have no key. The tables are built during static initialisation and are
//    read-only; asking for version 0 or above 1 throws std::out_of_range.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"

namespace telemetry {

// The common base of the two screen-saver events.
class ScreenData : public EventData {
 public:
  using EventData::EventData;

  std::optional<quelt::PlatformString> m_domain;
  quelt::PlatformString m_user;  // empty when nobody is at the console
};

class ScreenSaverOn : public EventDataImpl<ScreenSaverOn, ScreenData> {
 public:
  using EventDataImpl::EventDataImpl;
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

class ScreenSaverOff : public EventDataImpl<ScreenSaverOff, ScreenData> {
 public:
  using EventDataImpl::EventDataImpl;
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

class Sleep : public EventDataImpl<Sleep> {
 public:
  using EventDataImpl::EventDataImpl;
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  std::chrono::duration<int64_t, std::milli> m_durationMillis{0};
};

class Wake : public EventDataImpl<Wake> {
 public:
  using EventDataImpl::EventDataImpl;
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  std::chrono::duration<int64_t, std::milli> m_durationMillis{0};
};

}  // namespace telemetry
