// The CoreLocation stand-in: the location-services switch of the computer and this process's
// authorisation, simulated from the control interface (corelocation/Control.h). No location is
// ever determined.
//
// The platform's classes are Objective-C; here they are C++ classes of the same names whose
// member functions are named after the platform's selectors.
//
// Contract:
//  1. CLLocationManager::locationServicesEnabled() reads the simulated switch (on at first).
//  2. authorizationStatus() reads the simulated status of this process (not determined at
//     first); every manager of the process reports the same.
//  3. A manager calls its delegate's locationManagerDidChangeAuthorization once for every
//     change of the status or the switch made through the control interface, on the main
//     queue (the platform calls it on the thread of the run loop where the manager was made,
//     the main one here). The manager and its delegate are held weakly by that call: one that
//     is gone by then is not called.
//  4. Any thread.
#pragma once

#include <memory>

enum CLAuthorizationStatus : int {
  kCLAuthorizationStatusNotDetermined = 0,
  kCLAuthorizationStatusRestricted = 1,
  kCLAuthorizationStatusDenied = 2,
  kCLAuthorizationStatusAuthorizedAlways = 3,
  kCLAuthorizationStatusAuthorizedWhenInUse = 4,
};

class CLLocationManager;

class CLLocationManagerDelegate {
 public:
  virtual ~CLLocationManagerDelegate() = default;
  virtual void locationManagerDidChangeAuthorization(CLLocationManager& manager) { (void)manager; }
};

class CLLocationManager : public std::enable_shared_from_this<CLLocationManager> {
 public:
  static std::shared_ptr<CLLocationManager> create();
  ~CLLocationManager();
  CLLocationManager(const CLLocationManager&) = delete;
  CLLocationManager& operator=(const CLLocationManager&) = delete;

  static bool locationServicesEnabled();
  CLAuthorizationStatus authorizationStatus() const;
  void setDelegate(std::weak_ptr<CLLocationManagerDelegate> delegate);
  std::shared_ptr<CLLocationManagerDelegate> delegate() const;

 private:
  CLLocationManager() = default;
  struct State;
  std::shared_ptr<State> m_state;
  friend struct CLLocationManagerAccess;
};
