/*
 * Reads hardware temperatures by two routes that share no state. On the SMC route
 * SMCGetCPUTemperature asks SMCReadKey for two bytes, and SMCReadKey calls SMCCallFunction twice,
 * first for the key's info and then for its bytes. Both calls open and close a connection of their
 * own, so the input record alone carries the key and its size from the first to the second.
 * ReadM1Sensors goes through the HID event system instead and touches none of the SMC functions.
 */
#include "External/SMC.h"

#include <IOKit/IOKitLib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "External/hidEventSystem.h"

// The record crosses to the user client as raw memory, so padding counts too: vers takes 6 bytes
// from 4 to 10, and pLimitData starts at 12 for its alignment. A field that moves stops the build
// here instead of garbling calls.
static_assert(sizeof(SMCKeyData_t) == 80, "the controller's call record");
static_assert(offsetof(SMCKeyData_t, vers) == 4);
static_assert(offsetof(SMCKeyData_t, pLimitData) == 12);
static_assert(offsetof(SMCKeyData_t, keyInfo) == 28);
static_assert(offsetof(SMCKeyData_t, keyInfo) + offsetof(SMCKeyDataKeyInfo_t, dataType) == 32);
static_assert(offsetof(SMCKeyData_t, keyInfo) + offsetof(SMCKeyDataKeyInfo_t, dataAttributes) ==
              36);
static_assert(offsetof(SMCKeyData_t, result) == 40);
static_assert(offsetof(SMCKeyData_t, status) == 41);
static_assert(offsetof(SMCKeyData_t, data8) == 42);
static_assert(offsetof(SMCKeyData_t, data32) == 44);
static_assert(offsetof(SMCKeyData_t, bytes) == 48);

namespace {

// The parameter type admits only four characters and a terminator. The inner cast to uint8_t keeps
// a negative char from spreading its sign over the higher bytes; "CUS1" gives 0x43555331.
constexpr uint32_t FourCharacters(const char (&name)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(name[3]));
}

constexpr uint32_t kNotFound = 0xE00002F0;
constexpr uint32_t kBadArgument = 0xE00002DE;
constexpr uint32_t kNotReadable = 0xE00002C9;

// Both commands of SMCReadKey go through this one selector; data8 in the record tells them apart.
constexpr uint32_t kHandleYPCEvent = 2;
constexpr uint32_t kUserClientOpen = 0;
constexpr uint32_t kUserClientClose = 1;
constexpr uint32_t kConnectionType = 1;
constexpr uint8_t kReadKeyInfo = 9;
constexpr uint8_t kReadBytes = 5;
constexpr uint8_t kKeyNotFound = 132;

// A HID field number is its event type shifted left by 16 plus an index, so 15 << 16 gives the
// 0xF0000 below. The two constants must change together.
constexpr int64_t kTemperatureEventType = 15;
constexpr int32_t kTemperatureLevelField = 0xF0000;

uint32_t RefusalStatus(uint8_t result) {
  return result == kKeyNotFound ? kNotFound : kNotReadable;
}

}  // namespace

// The extern declarations in the header give these external linkage; a namespace-scope const
// without one would be private to this file.
const uint32_t SMCKeyTCXC = FourCharacters("TCXC");
const uint32_t SMCKeyCUS1 = FourCharacters("CUS1");
const uint32_t SMCKeyTC0D = FourCharacters("TC0D");
const uint32_t SMCKeyTC0C = FourCharacters("TC0C");
const uint32_t SMCKeyTCAD = FourCharacters("TCAD");

PELMORA_API uint32_t SMCCallFunction(uint32_t index, SMCKeyData_t* input, SMCKeyData_t* output) {
  // IOServiceGetMatchingService consumes the matching dictionary, so there is nothing to release
  // for it.
  const io_service_t service =
      IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC"));
  if (service == IO_OBJECT_NULL) {
    return kNotFound;
  }
  io_connect_t connection = IO_OBJECT_NULL;
  const kern_return_t opened = IOServiceOpen(service, mach_task_self(), kConnectionType,
                                             &connection);
  // Released before the result is looked at, so that the failure path needs no release of its own.
  IOObjectRelease(service);
  if (opened != kIOReturnSuccess) {
    return static_cast<uint32_t>(opened);
  }
  if (connection == IO_OBJECT_NULL) {
    return 0;
  }
  kern_return_t status = IOConnectCallMethod(connection, kUserClientOpen, nullptr, 0, nullptr, 0,
                                             nullptr, nullptr, nullptr, nullptr);
  if (status == kIOReturnSuccess) {
    size_t outputSize = sizeof(SMCKeyData_t);
    status = IOConnectCallStructMethod(connection, index, input, sizeof(SMCKeyData_t), output,
                                       &outputSize);
  }
  // Sent even when the open or the structure call failed. Its result is dropped, so the caller
  // gets the status of those calls.
  IOConnectCallMethod(connection, kUserClientClose, nullptr, 0, nullptr, 0, nullptr, nullptr,
                      nullptr, nullptr);
  IOServiceClose(connection);
  return static_cast<uint32_t>(status);
}

PELMORA_API uint32_t SMCReadKey(uint32_t key, uint8_t* buffer, uint32_t* size) {
  if (key == 0 || buffer == nullptr || size == nullptr) {
    return kBadArgument;
  }
  // Trusts *size on entry: the buffer must have that many writable bytes.
  std::memset(buffer, 0, *size);

  SMCKeyData_t input;
  SMCKeyData_t output;
  std::memset(&input, 0, sizeof(input));
  std::memset(&output, 0, sizeof(output));
  input.key = key;
  input.data8 = kReadKeyInfo;
  // Without an "AppleSMC" service output stays zeroed and result reads 0, so the flow goes on and
  // the second call's status is the one returned.
  SMCCallFunction(kHandleYPCEvent, &input, &output);
  if (output.result != 0) {
    return RefusalStatus(output.result);
  }

  // The key is still in input; the size learned from the first call goes back with it for the
  // second.
  input.keyInfo.dataSize = output.keyInfo.dataSize;
  input.data8 = kReadBytes;
  std::memset(&output, 0, sizeof(output));
  const uint32_t status = SMCCallFunction(kHandleYPCEvent, &input, &output);
  if (output.result != 0) {
    return RefusalStatus(output.result);
  }
  // The record holds 32 bytes, whatever size the key's info claims.
  const uint32_t count = std::min<uint32_t>(
      {*size, input.keyInfo.dataSize, static_cast<uint32_t>(sizeof(output.bytes))});
  *size = count;
  // With *size 4 and a two-byte key, count is 2 and the last two bytes of the buffer keep their
  // zeros.
  std::memcpy(buffer, output.bytes, count);
  return status;
}

PELMORA_API bool SMCGetCPUTemperature(uint32_t key, double* temperature) {
  uint8_t bytes[2] = {0, 0};
  uint32_t size = sizeof(bytes);
  // A one-byte key lowers size to 1 and counts as a failure, while a three-byte key is cut to the
  // 2 bytes asked for.
  const bool read = SMCReadKey(key, bytes, &size) == 0 && size == 2;
  if (temperature != nullptr) {
    *temperature = read ? static_cast<double>(bytes[0] & 0x7F) + bytes[1] / 256.0 : 0.0;
  }
  return read;
}

PELMORA_API CFDictionaryRef ReadM1Sensors(void) {
  CFMutableDictionaryRef sensors = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  IOHIDEventSystemClientRef client = IOHIDEventSystemClientCreate(kCFAllocatorDefault);
  if (client != nullptr) {
    if (CFArrayRef services = IOHIDEventSystemClientCopyServices(client)) {
      for (CFIndex i = 0; i < CFArrayGetCount(services); ++i) {
        // Borrowed from the array, so it is not released here and services must outlive the loop.
        auto service = static_cast<IOHIDServiceClientRef>(
            const_cast<void*>(CFArrayGetValueAtIndex(services, i)));
        CFTypeRef name = IOHIDServiceClientCopyProperty(service, CFSTR("Product"));
        IOHIDEventRef event = IOHIDServiceClientCopyEvent(service, kTemperatureEventType, 0, 0);
        // The property can be of another type than a string, and callers rely on string keys.
        if (name != nullptr && event != nullptr && CFGetTypeID(name) == CFStringGetTypeID()) {
          const double degrees = IOHIDEventGetFloatValue(event, kTemperatureLevelField);
          CFNumberRef value = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &degrees);
          // The dictionary retains the name and the value, which is why both can be released
          // afterwards.
          CFDictionarySetValue(sensors, name, value);
          CFRelease(value);
        }
        if (event != nullptr) {
          CFRelease(event);
        }
        if (name != nullptr) {
          CFRelease(name);
        }
      }
      CFRelease(services);
    }
    CFRelease(client);
  }
  // An immutable copy.
  const CFIndex count = CFDictionaryGetCount(sensors);
  // The pointers are borrowed from sensors, so sensors is released only after the new dictionary
  // has retained them.
  std::vector<const void*> keys(static_cast<size_t>(count));
  std::vector<const void*> values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(sensors, keys.data(), values.data());
  CFDictionaryRef result =
      CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(), count,
                         &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFRelease(sensors);
  return result;
}
