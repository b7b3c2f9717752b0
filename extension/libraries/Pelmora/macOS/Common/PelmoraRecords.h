/*
 * The records in which the native module hands its observations to a host, shared by the module,
 * the daemon and outside hosts of libPelmora. C and C++.
 *
 * Rules for every record:
 *  1. A record is a plain C structure with natural alignment on a 64-bit target; the sizes and
 *     offsets asserted at the end of this file are the interface, and both sides must agree on
 *     them exactly.
 *  2. The producer owns the record and everything it points to. A record exists only during the
 *     callback call: the producer fills it, calls the callback synchronously on its own queue or
 *     thread and frees every text it allocated when the callback returns. A consumer that keeps
 *     anything copies it during the call; it never frees or keeps a pointer from a record.
 *  3. Text is UTF-8. A text field is either a pointer to a NUL-terminated string owned by the
 *     producer ("(text)" below), or a fixed character array, zero-filled first and then given at
 *     most its length minus one bytes of the text, so it always ends in NUL (a cut may fall
 *     inside a multi-byte character).
 *  4. Times are unsigned 64-bit milliseconds since 1970-01-01 00:00 UTC, 0 meaning no time,
 *     unless a field says otherwise.
 *  5. Enumerations are unsigned 32-bit values.
 *  6. An id field without a value holds 0xFFFFFFFF; a pointer field without a value is NULL.
 *     A consumer accepts NULL in every pointer field of the process and network records and in
 *     every argv entry; the other records always point to a string, which may be empty.
 */
#ifndef PELMORA_RECORDS_H
#define PELMORA_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Process, user, service, update, panic and asset records ------------------------------ */

/* process_event_t.eventType */
enum {
  PE_PROCESS_STARTED = 200,
  PE_PROCESS_EXITED = 201,
  PE_APPLICATION_ACTIVATED = 210,
  PE_APPLICATION_DEACTIVATED = 211,
};

/* One process start or exit, or one application activation or deactivation. */
typedef struct process_event_t {
  uint32_t eventType;      /* PE_* */
  uint32_t auditEventType; /* event number of the audit record; 0 for (de)activations */
  uint32_t pid;
  uint32_t ppid;           /* looked up from the system for a start without one */
  uint32_t uid;            /* effective; 0xFFFFFFFF when unknown */
  uint32_t ruid;           /* real; 0xFFFFFFFF when unknown */
  uint32_t sid;            /* audit session; 0xFFFFFFFF when the source had none */
  int32_t exitCode;        /* exit status of an exit; -1 otherwise */
  char* path;              /* (text) executable; starts and activations only, else NULL */
  uint32_t argc;           /* entries of argv; 0 for exits and deactivations */
  char** argv;             /* argc (text) pointers, NULL for an empty argument; NULL for exits */
  char* user;              /* (text) name of uid, NULL when it has none */
  char* copyright;         /* (text) the bundle's "NSHumanReadableCopyright", or NULL */
  char* shortVersion;      /* (text) the bundle's "CFBundleShortVersionString", or NULL */
} process_event_t;

/* user_event_t.eventType */
enum {
  UE_LOGON = 1,
  UE_LOGOUT = 2,
  UE_LOGON_FAILED = 3,
  UE_LOCK = 20,
  UE_UNLOCK = 21,
  UE_SLEEP = 40,
  UE_WAKE = 41,
};

/* One console-user change, screen lock or unlock, failed log-on, sleep or wake. Zero-filled
 * before its fields are set: a field a kind leaves unset reads 0. */
typedef struct user_event_t {
  uint32_t eventType; /* UE_* */
  uint32_t uid;
  uint32_t sid;        /* lock, unlock and failed log-on; 0 otherwise */
  uint8_t loginWindow; /* failed log-on only: the login window failed */
  uint8_t userKnown;   /* failed log-on only: a console user was known */
  char* user;          /* (text) */
} user_event_t;

typedef uint32_t service_event_type_t;
enum {
  SERVICE_EVENT_INSTALLED = 0,
  SERVICE_EVENT_REMOVED = 1,
};

/* One launchd service that appeared or disappeared. */
typedef struct service_event_t {
  service_event_type_t eventType;
  uint64_t timestamp; /* time of detection */
  uint32_t pid;       /* always 0 */
  char* service;      /* (text) label */
  char* program;      /* (text) */
  char* user;         /* (text) */
} service_event_t;

typedef uint32_t system_update_type_t;
enum {
  SYSTEM_UPDATE_INSTALL = 0,
  SYSTEM_UPDATE_UNINSTALL = 1,
};

/* One operating-system update installed or uninstalled. */
typedef struct system_update_event_t {
  system_update_type_t type;
  char* title;          /* (text) display name */
  char* revisionNumber; /* (text) display version */
  uint64_t timestamp;   /* install date */
} system_update_event_t;

/* One kernel panic from a new panic report. */
typedef struct system_crash_event_t {
  char* crashPath;    /* (text) the report file */
  char* version;      /* (text) the report's version, else its operating-system version */
  char* process;      /* (text) */
  char* stackTrace;   /* (text) the panic reason, a line feed, the stack trace */
  uint64_t timestamp; /* time of the panic */
} system_crash_event_t;

/* The machine's asset data, reported periodically. */
typedef struct asset_event_t {
  uint64_t memoryBytes;
  char* processor;       /* (text) */
  char* firmwareVersion; /* (text) boot ROM version */
  char* systemType;      /* (text) */
  char* timeZone;        /* (text) */
  double diskFreeSpace;  /* megabytes */
  float diskFreeSpacePercentage;
} asset_event_t;

/* Filled by getOSInfo. */
typedef struct os_info_t {
  char name[256];
  char version[256];
  uint32_t major;
  uint32_t minor;
} os_info_t;

/* Filled by getDeviceInfo. */
typedef struct device_info_t {
  char vendor[256];
  char model[256];
  char serial[256];
  char computerName[256];
  char processor[256];
  char systemType[256];
  uint64_t memory; /* physical memory in bytes */
} device_info_t;

/* ---- Application change and crash, resource-consumer and network records ------------------ */

typedef uint32_t app_change_method_t;
enum {
  APP_CHANGE_INSTALLATION = 0,
  APP_CHANGE_UNINSTALL = 1,
  APP_CHANGE_INSTALL_UPDATE = 2,
};

/* One application installed, removed or updated. Fixed arrays only; a value the inventory
 * lacks leaves its array all zero. */
typedef struct app_change_event_t {
  app_change_method_t method;
  char path[1024];        /* the bundle */
  char name[256];         /* the bundle's folder name */
  char version[256];      /* "bundle_version" */
  char short_version[256];
  char copy_right[256];
} app_change_event_t;

/* One application crash from a new crash report. Fixed arrays only. */
typedef struct app_crash_event_t {
  char application[256];
  char appPath[1024];
  uint64_t crashTime;
  char version[256];
  char publisher[256];
  char user[256];
  uint64_t moduleTimeStamp;
  char module[256];
  char modulePath[1024];
  char moduleVersion[256];
  uint64_t appTimeStamp;
} app_crash_event_t;

/* One application of a resource-consumer report. */
typedef struct app_resource_consumer_t {
  uint32_t process_count;
  float cpu_usage_percent;
  float memory_usage_percent;
  uint64_t disk_io_bytes_sec;
  uint64_t network_interface_bytes_sec;
  float gpu_usage0;
  float gpu_usage1;
  float gpu_usage2;
  char* user;        /* (text) */
  char* packageName; /* (text) */
} app_resource_consumer_t;

/* The device totals of a resource-consumer report. */
typedef struct device_resource_consumer_t {
  float cpu_usage_percent;
  float memory_usage_percent;
  uint64_t disk_io_bytes_sec;
  uint64_t network_interface_bytes_sec;
  float gpu_usage0;
  float gpu_usage1;
  float gpu_usage2;
  char* gpu_name0; /* (text) */
  char* gpu_name1; /* (text) */
  char* gpu_name2; /* (text) */
} device_resource_consumer_t;

/* One periodic report of the top resource consumers. */
typedef struct resource_consumer_event_t {
  uint64_t timestamp; /* whole SECONDS since 1970, not milliseconds */
  uint32_t app_resource_consumer_count; /* valid entries of the array, 0 to 50 */
  app_resource_consumer_t app_resource_consumer[50];
  device_resource_consumer_t device_resource_consumer;
} resource_consumer_event_t;

/* One network adapter. */
typedef struct device_network_adapter_t {
  char* nic_description;
  char* nic_manufacturer;
  char* nic_model;
  char* nic_type; /* "Wireless", "Ethernet" or "Unknown" */
  char* driver_name;
  char* driver_provider;
  char* driver_version;
  uint64_t driver_published_date; /* 0 */
  uint64_t driver_install_date;   /* 0 */
  int32_t driver_problem;         /* 1 when the source marks a driver problem */
  char* driver_problem_description;
  char* physical_address;
} device_network_adapter_t;

typedef uint32_t net_event_l2_type_t;
enum {
  NET_EVENT_L2_CONNECTED = 0,
  NET_EVENT_L2_DISCONNECTED = 1,
  NET_EVENT_L2_RECONFIGURED = 2,
  NET_EVENT_L2_STATISTICS = 3,
};

typedef struct net_event_common_t {
  char* nic_description;
  char* l2_connection_breadcrumb;
  char* physical_address;
  char* nic_type;
} net_event_common_t;

/* Lists are joined with ","; ipv6_dhcp_enabled and ipv6_dhcp_server stay 0 and NULL. */
typedef struct net_event_ip_t {
  int32_t ipv4_enabled;
  int32_t ipv4_dhcp_enabled;
  int32_t ipv6_enabled;
  int32_t ipv6_dhcp_enabled;
  char* ipv4_addresses;
  char* ipv4_dns_servers;
  char* ipv4_gateways;
  char* ipv4_dhcp_server;
  char* ipv6_addresses;
  char* ipv6_dns_servers;
  char* ipv6_gateways;
  char* ipv6_dhcp_server;
} net_event_ip_t;

typedef struct net_event_dot11_basic_t {
  char* dot11_mode;
  char* dot11_available_modes;
  char* dot11_wifi_generation;
  float dot11_frequency;
  int32_t dot11_channel;
  char* dot11_ssid;
  char* dot11_bssid;
  char* dot11_bss_ipv4address;
  char* dot11_bss_available_modes;
  char* dot11_bss_wifi_generation;
} net_event_dot11_basic_t;

typedef struct net_event_dot11_security_t {
  int32_t dot11_bss_wps_enabled;
  char* dot11_bss_wps_modes;
  char* dot11_auth_type;
  char* dot11_encryption;
  char* dot11_security_standard;
} net_event_dot11_security_t;

/* Link speeds in bits per second. Despite their names, l2_tx_avg_bps and l2_rx_avg_bps carry
 * BYTES per second: those sent and received since the adapter's previous statistics record. */
typedef struct net_event_l2_stats_t {
  uint64_t l2_tx_link_speed_bits_ps;
  uint64_t l2_rx_link_speed_bits_ps;
  uint64_t l2_tx_avg_bps;
  uint64_t l2_rx_avg_bps;
} net_event_l2_stats_t;

typedef struct net_event_dot11_stats_t {
  int32_t dot11_signal_quality;
  int32_t dot11_rssi;
  int32_t dot11_signal_noise;
} net_event_dot11_stats_t;

/* One connection change or statistics sample of an adapter. The Wi-Fi parts are filled for
 * wireless adapters only (all zero, texts NULL, for a wired one). */
typedef struct net_event_l2_t {
  net_event_l2_type_t event_type;
  net_event_common_t common_info;
  net_event_ip_t ip_info;
  net_event_dot11_basic_t dot11_basic_info;
  net_event_dot11_security_t dot11_security_info;
  net_event_l2_stats_t l2_stats_info;
  net_event_dot11_stats_t dot11_stats_info;
} net_event_l2_t;

/* ---- Application hang, unresponsive and device-performance records ------------------------ */

/* One application hang from a new hang report. No text is NULL. */
typedef struct app_hang_event_t {
  char* application; /* (text) the hung executable's file name */
  char* version;     /* (text) */
  char* appPath;     /* (text) */
  char* publisher;   /* (text) */
  uint64_t duration; /* milliseconds */
} app_hang_event_t;

/* One unresponsive application reported by the UI-events agent. */
typedef struct app_unresponsive_event_t {
  uint32_t pid;
  char* application; /* (text) */
  char* appPath;     /* (text) */
  char* user;        /* (text) */
  char* version;     /* (text) empty when none */
  char* publisher;   /* (text) empty when none */
  uint64_t duration; /* milliseconds */
} app_unresponsive_event_t;

/* Percentages of all CPU ticks since the previous sample. */
typedef struct cpu_utilization_t {
  float user_percent;
  float idle_percent;
  float system_percent;
  float total_time; /* the busy share, a percentage */
} cpu_utilization_t;

typedef struct gpu_utilization_t {
  char model[256];
  uint32_t vendor_id;
  uint32_t device_id;
  uint64_t total_memory; /* bytes */
  uint32_t integrated;   /* 1 for a built-in GPU */
  uint32_t utilization;  /* percent */
} gpu_utilization_t;

typedef struct network_info_t {
  uint32_t in_errors;
  uint32_t out_errors;
} network_info_t;

typedef struct disk_info_t {
  uint64_t read_frequency;
  uint64_t write_frequency;
  uint64_t read_speed;
  uint64_t write_speed;
  double total_free_space; /* megabytes */
} disk_info_t;

typedef struct memory_info_t {
  uint64_t total_physical;
  uint64_t committed_bytes_in_use;
  float usage_percent;
  float paging_file_usage;
} memory_info_t;

typedef struct thermal_info_t {
  uint64_t cpu_temperature; /* degrees Celsius */
} thermal_info_t;

typedef struct battery_info_t {
  char serial_no[256];
  uint64_t capacity_remaining;
  float charge_rate;
  float discharge_rate;
} battery_info_t;

/* One device-performance sample. Unfilled GPU and battery entries are all zero. */
typedef struct device_perf_event_t {
  cpu_utilization_t cpu_utilization;
  uint32_t gpu_count; /* valid entries of gpu_utilization, 0 to 3 */
  gpu_utilization_t gpu_utilization[3];
  network_info_t network_info;
  disk_info_t disk_info;
  memory_info_t memory_info;
  thermal_info_t thermal_info;
  uint32_t battery_count; /* valid entries of battery_info, 0 to 3 */
  battery_info_t battery_info[3];
} device_perf_event_t;

/* ---- The layout, checked where the header is compiled ------------------------------------- */

#ifdef __cplusplus
#define PELMORA_LAYOUT(condition, what) static_assert(condition, what)
#define PELMORA_ALIGN(type) alignof(type)
#else
#define PELMORA_LAYOUT(condition, what) _Static_assert(condition, what)
#define PELMORA_ALIGN(type) _Alignof(type)
#endif
#define PELMORA_SIZE(type, bytes) PELMORA_LAYOUT(sizeof(type) == (bytes), #type " size")
#define PELMORA_AT(type, field, offset) \
  PELMORA_LAYOUT(offsetof(type, field) == (offset), #type "." #field " offset")

PELMORA_SIZE(process_event_t, 80);
PELMORA_AT(process_event_t, eventType, 0);
PELMORA_AT(process_event_t, auditEventType, 4);
PELMORA_AT(process_event_t, pid, 8);
PELMORA_AT(process_event_t, ppid, 12);
PELMORA_AT(process_event_t, uid, 16);
PELMORA_AT(process_event_t, ruid, 20);
PELMORA_AT(process_event_t, sid, 24);
PELMORA_AT(process_event_t, exitCode, 28);
PELMORA_AT(process_event_t, path, 32);
PELMORA_AT(process_event_t, argc, 40);
PELMORA_AT(process_event_t, argv, 48);
PELMORA_AT(process_event_t, user, 56);
PELMORA_AT(process_event_t, copyright, 64);
PELMORA_AT(process_event_t, shortVersion, 72);

PELMORA_SIZE(user_event_t, 24);
PELMORA_AT(user_event_t, eventType, 0);
PELMORA_AT(user_event_t, uid, 4);
PELMORA_AT(user_event_t, sid, 8);
PELMORA_AT(user_event_t, loginWindow, 12);
PELMORA_AT(user_event_t, userKnown, 13);
PELMORA_AT(user_event_t, user, 16);

PELMORA_SIZE(service_event_type_t, 4);
PELMORA_SIZE(service_event_t, 48);
PELMORA_AT(service_event_t, eventType, 0);
PELMORA_AT(service_event_t, timestamp, 8);
PELMORA_AT(service_event_t, pid, 16);
PELMORA_AT(service_event_t, service, 24);
PELMORA_AT(service_event_t, program, 32);
PELMORA_AT(service_event_t, user, 40);

PELMORA_SIZE(system_update_type_t, 4);
PELMORA_SIZE(system_update_event_t, 32);
PELMORA_AT(system_update_event_t, type, 0);
PELMORA_AT(system_update_event_t, title, 8);
PELMORA_AT(system_update_event_t, revisionNumber, 16);
PELMORA_AT(system_update_event_t, timestamp, 24);

PELMORA_SIZE(system_crash_event_t, 40);
PELMORA_AT(system_crash_event_t, crashPath, 0);
PELMORA_AT(system_crash_event_t, version, 8);
PELMORA_AT(system_crash_event_t, process, 16);
PELMORA_AT(system_crash_event_t, stackTrace, 24);
PELMORA_AT(system_crash_event_t, timestamp, 32);

PELMORA_SIZE(asset_event_t, 56);
PELMORA_AT(asset_event_t, memoryBytes, 0);
PELMORA_AT(asset_event_t, processor, 8);
PELMORA_AT(asset_event_t, firmwareVersion, 16);
PELMORA_AT(asset_event_t, systemType, 24);
PELMORA_AT(asset_event_t, timeZone, 32);
PELMORA_AT(asset_event_t, diskFreeSpace, 40);
PELMORA_AT(asset_event_t, diskFreeSpacePercentage, 48);

PELMORA_SIZE(os_info_t, 520);
PELMORA_AT(os_info_t, name, 0);
PELMORA_AT(os_info_t, version, 256);
PELMORA_AT(os_info_t, major, 512);
PELMORA_AT(os_info_t, minor, 516);

PELMORA_SIZE(device_info_t, 1544);
PELMORA_AT(device_info_t, vendor, 0);
PELMORA_AT(device_info_t, model, 256);
PELMORA_AT(device_info_t, serial, 512);
PELMORA_AT(device_info_t, computerName, 768);
PELMORA_AT(device_info_t, processor, 1024);
PELMORA_AT(device_info_t, systemType, 1280);
PELMORA_AT(device_info_t, memory, 1536);

PELMORA_SIZE(app_change_method_t, 4);
PELMORA_SIZE(app_change_event_t, 2052);
PELMORA_LAYOUT(PELMORA_ALIGN(app_change_event_t) == 4, "app_change_event_t alignment");
PELMORA_AT(app_change_event_t, method, 0);
PELMORA_AT(app_change_event_t, path, 4);
PELMORA_AT(app_change_event_t, name, 1028);
PELMORA_AT(app_change_event_t, version, 1284);
PELMORA_AT(app_change_event_t, short_version, 1540);
PELMORA_AT(app_change_event_t, copy_right, 1796);

PELMORA_SIZE(app_crash_event_t, 3608);
PELMORA_AT(app_crash_event_t, application, 0);
PELMORA_AT(app_crash_event_t, appPath, 256);
PELMORA_AT(app_crash_event_t, crashTime, 1280);
PELMORA_AT(app_crash_event_t, version, 1288);
PELMORA_AT(app_crash_event_t, publisher, 1544);
PELMORA_AT(app_crash_event_t, user, 1800);
PELMORA_AT(app_crash_event_t, moduleTimeStamp, 2056);
PELMORA_AT(app_crash_event_t, module, 2064);
PELMORA_AT(app_crash_event_t, modulePath, 2320);
PELMORA_AT(app_crash_event_t, moduleVersion, 3344);
PELMORA_AT(app_crash_event_t, appTimeStamp, 3600);

PELMORA_SIZE(app_resource_consumer_t, 64);
PELMORA_AT(app_resource_consumer_t, process_count, 0);
PELMORA_AT(app_resource_consumer_t, cpu_usage_percent, 4);
PELMORA_AT(app_resource_consumer_t, memory_usage_percent, 8);
PELMORA_AT(app_resource_consumer_t, disk_io_bytes_sec, 16);
PELMORA_AT(app_resource_consumer_t, network_interface_bytes_sec, 24);
PELMORA_AT(app_resource_consumer_t, gpu_usage0, 32);
PELMORA_AT(app_resource_consumer_t, gpu_usage1, 36);
PELMORA_AT(app_resource_consumer_t, gpu_usage2, 40);
PELMORA_AT(app_resource_consumer_t, user, 48);
PELMORA_AT(app_resource_consumer_t, packageName, 56);

PELMORA_SIZE(device_resource_consumer_t, 64);
PELMORA_AT(device_resource_consumer_t, cpu_usage_percent, 0);
PELMORA_AT(device_resource_consumer_t, memory_usage_percent, 4);
PELMORA_AT(device_resource_consumer_t, disk_io_bytes_sec, 8);
PELMORA_AT(device_resource_consumer_t, network_interface_bytes_sec, 16);
PELMORA_AT(device_resource_consumer_t, gpu_usage0, 24);
PELMORA_AT(device_resource_consumer_t, gpu_usage1, 28);
PELMORA_AT(device_resource_consumer_t, gpu_usage2, 32);
PELMORA_AT(device_resource_consumer_t, gpu_name0, 40);
PELMORA_AT(device_resource_consumer_t, gpu_name1, 48);
PELMORA_AT(device_resource_consumer_t, gpu_name2, 56);

PELMORA_SIZE(resource_consumer_event_t, 3280);
PELMORA_AT(resource_consumer_event_t, timestamp, 0);
PELMORA_AT(resource_consumer_event_t, app_resource_consumer_count, 8);
PELMORA_AT(resource_consumer_event_t, app_resource_consumer, 16);
PELMORA_AT(resource_consumer_event_t, device_resource_consumer, 3216);

PELMORA_SIZE(device_network_adapter_t, 96);
PELMORA_AT(device_network_adapter_t, nic_description, 0);
PELMORA_AT(device_network_adapter_t, nic_manufacturer, 8);
PELMORA_AT(device_network_adapter_t, nic_model, 16);
PELMORA_AT(device_network_adapter_t, nic_type, 24);
PELMORA_AT(device_network_adapter_t, driver_name, 32);
PELMORA_AT(device_network_adapter_t, driver_provider, 40);
PELMORA_AT(device_network_adapter_t, driver_version, 48);
PELMORA_AT(device_network_adapter_t, driver_published_date, 56);
PELMORA_AT(device_network_adapter_t, driver_install_date, 64);
PELMORA_AT(device_network_adapter_t, driver_problem, 72);
PELMORA_AT(device_network_adapter_t, driver_problem_description, 80);
PELMORA_AT(device_network_adapter_t, physical_address, 88);

PELMORA_SIZE(net_event_l2_type_t, 4);
PELMORA_SIZE(net_event_common_t, 32);
PELMORA_AT(net_event_common_t, nic_description, 0);
PELMORA_AT(net_event_common_t, l2_connection_breadcrumb, 8);
PELMORA_AT(net_event_common_t, physical_address, 16);
PELMORA_AT(net_event_common_t, nic_type, 24);

PELMORA_SIZE(net_event_ip_t, 80);
PELMORA_AT(net_event_ip_t, ipv4_enabled, 0);
PELMORA_AT(net_event_ip_t, ipv4_dhcp_enabled, 4);
PELMORA_AT(net_event_ip_t, ipv6_enabled, 8);
PELMORA_AT(net_event_ip_t, ipv6_dhcp_enabled, 12);
PELMORA_AT(net_event_ip_t, ipv4_addresses, 16);
PELMORA_AT(net_event_ip_t, ipv4_dns_servers, 24);
PELMORA_AT(net_event_ip_t, ipv4_gateways, 32);
PELMORA_AT(net_event_ip_t, ipv4_dhcp_server, 40);
PELMORA_AT(net_event_ip_t, ipv6_addresses, 48);
PELMORA_AT(net_event_ip_t, ipv6_dns_servers, 56);
PELMORA_AT(net_event_ip_t, ipv6_gateways, 64);
PELMORA_AT(net_event_ip_t, ipv6_dhcp_server, 72);

PELMORA_SIZE(net_event_dot11_basic_t, 72);
PELMORA_AT(net_event_dot11_basic_t, dot11_mode, 0);
PELMORA_AT(net_event_dot11_basic_t, dot11_available_modes, 8);
PELMORA_AT(net_event_dot11_basic_t, dot11_wifi_generation, 16);
PELMORA_AT(net_event_dot11_basic_t, dot11_frequency, 24);
PELMORA_AT(net_event_dot11_basic_t, dot11_channel, 28);
PELMORA_AT(net_event_dot11_basic_t, dot11_ssid, 32);
PELMORA_AT(net_event_dot11_basic_t, dot11_bssid, 40);
PELMORA_AT(net_event_dot11_basic_t, dot11_bss_ipv4address, 48);
PELMORA_AT(net_event_dot11_basic_t, dot11_bss_available_modes, 56);
PELMORA_AT(net_event_dot11_basic_t, dot11_bss_wifi_generation, 64);

PELMORA_SIZE(net_event_dot11_security_t, 40);
PELMORA_AT(net_event_dot11_security_t, dot11_bss_wps_enabled, 0);
PELMORA_AT(net_event_dot11_security_t, dot11_bss_wps_modes, 8);
PELMORA_AT(net_event_dot11_security_t, dot11_auth_type, 16);
PELMORA_AT(net_event_dot11_security_t, dot11_encryption, 24);
PELMORA_AT(net_event_dot11_security_t, dot11_security_standard, 32);

PELMORA_SIZE(net_event_l2_stats_t, 32);
PELMORA_AT(net_event_l2_stats_t, l2_tx_link_speed_bits_ps, 0);
PELMORA_AT(net_event_l2_stats_t, l2_rx_link_speed_bits_ps, 8);
PELMORA_AT(net_event_l2_stats_t, l2_tx_avg_bps, 16);
PELMORA_AT(net_event_l2_stats_t, l2_rx_avg_bps, 24);

PELMORA_SIZE(net_event_dot11_stats_t, 12);
PELMORA_LAYOUT(PELMORA_ALIGN(net_event_dot11_stats_t) == 4, "net_event_dot11_stats_t alignment");
PELMORA_AT(net_event_dot11_stats_t, dot11_signal_quality, 0);
PELMORA_AT(net_event_dot11_stats_t, dot11_rssi, 4);
PELMORA_AT(net_event_dot11_stats_t, dot11_signal_noise, 8);

PELMORA_SIZE(net_event_l2_t, 280);
PELMORA_AT(net_event_l2_t, event_type, 0);
PELMORA_AT(net_event_l2_t, common_info, 8);
PELMORA_AT(net_event_l2_t, ip_info, 40);
PELMORA_AT(net_event_l2_t, dot11_basic_info, 120);
PELMORA_AT(net_event_l2_t, dot11_security_info, 192);
PELMORA_AT(net_event_l2_t, l2_stats_info, 232);
PELMORA_AT(net_event_l2_t, dot11_stats_info, 264);

PELMORA_SIZE(app_hang_event_t, 40);
PELMORA_AT(app_hang_event_t, application, 0);
PELMORA_AT(app_hang_event_t, version, 8);
PELMORA_AT(app_hang_event_t, appPath, 16);
PELMORA_AT(app_hang_event_t, publisher, 24);
PELMORA_AT(app_hang_event_t, duration, 32);

PELMORA_SIZE(app_unresponsive_event_t, 56);
PELMORA_AT(app_unresponsive_event_t, pid, 0);
PELMORA_AT(app_unresponsive_event_t, application, 8);
PELMORA_AT(app_unresponsive_event_t, appPath, 16);
PELMORA_AT(app_unresponsive_event_t, user, 24);
PELMORA_AT(app_unresponsive_event_t, version, 32);
PELMORA_AT(app_unresponsive_event_t, publisher, 40);
PELMORA_AT(app_unresponsive_event_t, duration, 48);

PELMORA_SIZE(cpu_utilization_t, 16);
PELMORA_AT(cpu_utilization_t, user_percent, 0);
PELMORA_AT(cpu_utilization_t, idle_percent, 4);
PELMORA_AT(cpu_utilization_t, system_percent, 8);
PELMORA_AT(cpu_utilization_t, total_time, 12);

PELMORA_SIZE(gpu_utilization_t, 280);
PELMORA_AT(gpu_utilization_t, model, 0);
PELMORA_AT(gpu_utilization_t, vendor_id, 256);
PELMORA_AT(gpu_utilization_t, device_id, 260);
PELMORA_AT(gpu_utilization_t, total_memory, 264);
PELMORA_AT(gpu_utilization_t, integrated, 272);
PELMORA_AT(gpu_utilization_t, utilization, 276);

PELMORA_SIZE(network_info_t, 8);
PELMORA_AT(network_info_t, in_errors, 0);
PELMORA_AT(network_info_t, out_errors, 4);

PELMORA_SIZE(disk_info_t, 40);
PELMORA_AT(disk_info_t, read_frequency, 0);
PELMORA_AT(disk_info_t, write_frequency, 8);
PELMORA_AT(disk_info_t, read_speed, 16);
PELMORA_AT(disk_info_t, write_speed, 24);
PELMORA_AT(disk_info_t, total_free_space, 32);

PELMORA_SIZE(memory_info_t, 24);
PELMORA_AT(memory_info_t, total_physical, 0);
PELMORA_AT(memory_info_t, committed_bytes_in_use, 8);
PELMORA_AT(memory_info_t, usage_percent, 16);
PELMORA_AT(memory_info_t, paging_file_usage, 20);

PELMORA_SIZE(thermal_info_t, 8);
PELMORA_AT(thermal_info_t, cpu_temperature, 0);

PELMORA_SIZE(battery_info_t, 272);
PELMORA_AT(battery_info_t, serial_no, 0);
PELMORA_AT(battery_info_t, capacity_remaining, 256);
PELMORA_AT(battery_info_t, charge_rate, 264);
PELMORA_AT(battery_info_t, discharge_rate, 268);

PELMORA_SIZE(device_perf_event_t, 1768);
PELMORA_AT(device_perf_event_t, cpu_utilization, 0);
PELMORA_AT(device_perf_event_t, gpu_count, 16);
PELMORA_AT(device_perf_event_t, gpu_utilization, 24);
PELMORA_AT(device_perf_event_t, network_info, 864);
PELMORA_AT(device_perf_event_t, disk_info, 872);
PELMORA_AT(device_perf_event_t, memory_info, 912);
PELMORA_AT(device_perf_event_t, thermal_info, 936);
PELMORA_AT(device_perf_event_t, battery_count, 944);
PELMORA_AT(device_perf_event_t, battery_info, 952);

#undef PELMORA_AT
#undef PELMORA_SIZE
#undef PELMORA_LAYOUT
#undef PELMORA_ALIGN

#ifdef __cplusplus
}
#endif

#endif /* PELMORA_RECORDS_H */
