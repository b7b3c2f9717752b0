# The macOS half of the network tracker, included by this folder's CMakeLists.txt.
find_package(nlohmann_json 3 REQUIRED)

# The in-session Wi-Fi queries to the console user's agent.
tlm_library(tlm_netUserSessionMonitor
  SOURCES macos/netUserSessionMonitor.cpp
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/../..
  PUBLIC_LIBS tlm_netTracker tlm_tlmUserSessionMonitorMacos tlm_tlmProtocol tlm_tlmStatus
  PRIVATE_LIBS nlohmann_json::nlohmann_json)

tlm_test(tlm_netUserSessionMonitor_test
  SOURCES macos/netUserSessionMonitor_test.cpp
  LIBS tlm_netUserSessionMonitor tlm_testSupport)

if(APPLE)
  set(TLM_NET_TRACKER_MACOS_PLATFORM_LIBS
    "-framework CoreFoundation" "-framework SystemConfiguration" "-framework IOKit")
else()
  set(TLM_NET_TRACKER_MACOS_PLATFORM_LIBS
    platform_corefoundation platform_systemconfiguration platform_iokit)
endif()

# The watcher of the dynamic store's network keys.
tlm_library(tlm_netEventWatcher
  SOURCES macos/netEventWatcher.cpp
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/../..
  PUBLIC_LIBS tlm_netTracker tlm_macosUtils tlm_tlmTask quelt_task quelt_base
    ${TLM_NET_TRACKER_MACOS_PLATFORM_LIBS})

tlm_test(tlm_netEventWatcher_test
  SOURCES macos/netEventWatcher_test.cpp
  LIBS tlm_netEventWatcher tlm_testSupport)

# The macOS adapter, the readers of the interfaces' facts and the macOS tracker.
if(APPLE)
  set(TLM_NET_INTERFACE_TABLE_SOURCE macos/netInterfaceTable.cpp)
else()
  set(TLM_NET_INTERFACE_TABLE_SOURCE macos/netInterfaceTableLinux.cpp)
endif()
tlm_library(tlm_netTrackerMacos
  SOURCES macos/netAdapterMacos.cpp macos/netTrackerMacos.cpp macos/netTrackerUtils.cpp
    ${TLM_NET_INTERFACE_TABLE_SOURCE}
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/../..
  PUBLIC_LIBS tlm_netTracker tlm_netEventWatcher tlm_netUserSessionMonitor tlm_macosUtils
    tlm_macosDot11 tlm_tlmUserSessionMonitorMacos ${TLM_NET_TRACKER_MACOS_PLATFORM_LIBS})

tlm_test(tlm_netTrackerUtils_test
  SOURCES macos/netTrackerUtils_test.cpp
  LIBS tlm_netTrackerMacos tlm_testSupport)

tlm_test(tlm_netTrackerMacos_test
  SOURCES macos/netTrackerMacos_test.cpp
  LIBS tlm_netTrackerMacos tlm_testSupport
  LABELS concurrency)
