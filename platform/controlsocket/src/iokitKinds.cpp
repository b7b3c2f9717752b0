// The IOKit stand-in's kinds (iokit/Control.h).
//
//   {"kind":"iokit.sysRoot","root":"/tmp/fixture/sys"}
//       The folder that stands for /sys; "" switches the /sys entries off.
//   {"kind":"iokit.pciIds","path":"/tmp/fixture/pci.ids"}
//       The PCI id database that names the /sys PCI functions.
//   {"kind":"iokit.matchingFails","fails":true}
//       While true, every registry search fails.
//   {"kind":"iokit.entry","classes":["IOAccelerator","IOService"],"properties":{...},
//    "parent":<entry>,"path":"IODeviceTree:/"}
//       Registers an entry (classes most derived first) and replies {"ok":true,"entry":<entry>}.
//       Property values: texts, numbers (whole numbers as 64-bit integers, others as floating
//       point), booleans, arrays and objects, and {"$data":"<hex>"} for data; at most 16 levels
//       deep. "parent" and "path" may be left out.
//   {"kind":"iokit.remove","entry":<entry>}
//       Takes an entry given by iokit.entry out of the registry.
//   Both tell the matching notifications of the entry's classes.
//   {"kind":"iokit.uevent","action":"add","path":"/devices/pci0000:00/0000:00:14.0/usb1/1-1",
//    "subsystem":"usb"}
//       Handled as the kernel's device event of that action, device path and subsystem: for
//       "usb" or "pci", the /sys entries of that bus are compared with the folder that stands for
//       /sys and the notifications told of what changed.
//   {"kind":"iokit.interfaceParent","name":"en0","parent":<entry>}
//       An entry given by iokit.entry becomes the parent of the /sys network interface en0;
//       "parent" null or left out goes back to what /sys says.
//   {"kind":"iokit.smc","keys":{"TC0D":{"type":"sp78","bytes":[47,128]}}}
//       The system management controller with these keys ("type" defaults to "sp78");
//       "keys":null removes it.
//   {"kind":"iokit.hid","services":[{"product":"pACC MTR Temp Sensor1","temperature":48.2}]}
//       The HID event system's temperature services; either member may be left out.
//   {"kind":"iokit.power","message":"canSleep","wait":1000}
//       Sends the system power message "canSleep", "willSleep", "willNotSleep", "willPowerOn" or
//       "hasPoweredOn" (or a message type as a number) to every registration for them, waiting
//       up to "wait" milliseconds (default 0, at most 10000) until all have acknowledged it, and
//       replies {"ok":true,"id":<the message's id>,"delivered":<registrations>,
//       "acknowledged":<of them, by the reply>}.
//   {"kind":"iokit.powerFails","fails":true}
//       While true, registering for the system power messages fails.
//
// At most kMaxEntries entries given here are registered at a time.
#include <IOKit/IOKitLib.h>
#include <IOKit/IOMessage.h>

#include <atomic>
#include <utility>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "controlsocket/StandIns.h"
#include "iokit/Control.h"

namespace platform::controlsocket {

namespace {

namespace iokit = platform::iokit::control;

constexpr size_t kMaxEntries = 4096;
// The properties object itself is at depth 0 and its members at depth 1. Fifteen arrays nested
// under a name may therefore still hold a number (depth 16), while a number inside a sixteenth is
// at depth 17 and refused. The bound also limits how far PropertyValue recurses.
constexpr int kMaxDepth = 16;

std::atomic<size_t> s_entries{0};

// Owns one CoreFoundation reference.
struct Owned {
  CFTypeRef object = nullptr;
  Owned() = default;
  // Takes over a reference the caller already holds, such as the result of a Create function,
  // without retaining it again. A borrowed object has to go through CFRetain first.
  explicit Owned(CFTypeRef value) : object(value) {}
  // Empties the source so that one destructor, not both, releases the reference. Declaring the
  // moves also removes the copy operations, which would release one reference twice.
  Owned(Owned&& other) noexcept : object(other.object) { other.object = nullptr; }
  // The swap hands the old reference to the source, so assigning from a temporary releases the old
  // object when that temporary is destroyed.
  Owned& operator=(Owned&& other) noexcept {
    std::swap(object, other.object);
    return *this;
  }
  ~Owned() {
    if (object != nullptr) {
      CFRelease(object);
    }
  }
};

// Turns digit pairs of either case into bytes, so "2F" gives 2 * 16 + 15 = 47. An odd length or
// another character gives nullopt, while an empty text gives an empty vector. The length test also
// keeps text[i + 1] in range.
std::optional<std::vector<UInt8>> Hex(const std::string& text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<UInt8> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<UInt8>(high * 16 + low));
  }
  return bytes;
}

// Goes by length rather than a terminator, so a zero byte within the text is kept. The object is
// null when the bytes are not valid UTF-8.
Owned MakeText(const std::string& text) {
  return Owned(CFStringCreateWithBytes(kCFAllocatorDefault,
                                       reinterpret_cast<const UInt8*>(text.data()),
                                       static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8,
                                       false));
}

// The property value of a JSON value; a null object and the reason when it has none.
Owned PropertyValue(const Json& value, int depth, std::string* error) {
  // Checked on each level before anything is created. A failure deep down returns a null object
  // that the outer levels pass on, while their Owned locals release what was half built.
  if (depth > kMaxDepth) {
    *error = "properties nest too deep";
    return Owned();
  }
  switch (value.type()) {
    case Json::value_t::string:
      return MakeText(value.get<std::string>());
    case Json::value_t::boolean:
      // The boolean constants are shared objects that this code does not own, so they are retained
      // to balance the release in ~Owned.
      return Owned(CFRetain(value.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse));
    case Json::value_t::number_integer: {
      const int64_t number = value.get<int64_t>();
      return Owned(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &number));
    }
    case Json::value_t::number_unsigned: {
      const uint64_t unsignedNumber = value.get<uint64_t>();
      // Whole numbers from 0 up arrive in this branch, negative ones in the one above.
      // 9223372036854775807 still fits a signed 64-bit number; one more would not survive the cast
      // below.
      if (unsignedNumber > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        *error = "a number is too large";
        return Owned();
      }
      const int64_t number = static_cast<int64_t>(unsignedNumber);
      return Owned(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &number));
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      return Owned(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &number));
    }
    case Json::value_t::array: {
      // Capacity 0 sets no fixed limit. The type callbacks make the array retain its elements, so
      // item can release its own reference at the end of each pass.
      Owned array(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
      for (const Json& element : value) {
        Owned item = PropertyValue(element, depth + 1, error);
        if (item.object == nullptr) {
          return Owned();
        }
        CFArrayAppendValue(static_cast<CFMutableArrayRef>(const_cast<void*>(array.object)),
                           item.object);
      }
      return array;
    }
    case Json::value_t::object: {
      // An object counts as data just when "$data" is its one member; with a second member it
      // becomes an ordinary dictionary that has a "$data" key.
      if (value.size() == 1 && value.contains("$data")) {
        const Json& hex = value["$data"];
        // A value that is not text ends in the same error as bad digits. "ab000000" gives the four
        // bytes AB 00 00 00.
        const auto bytes = hex.is_string() ? Hex(hex.get<std::string>()) : std::nullopt;
        if (!bytes) {
          *error = "\"$data\" must be a text of hexadecimal digit pairs";
          return Owned();
        }
        return Owned(CFDataCreate(kCFAllocatorDefault, bytes->data(),
                                  static_cast<CFIndex>(bytes->size())));
      }
      Owned dictionary(CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
                                                 &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks));
      for (const auto& [key, member] : value.items()) {
        Owned name = MakeText(key);
        Owned item = PropertyValue(member, depth + 1, error);
        if (name.object == nullptr || item.object == nullptr) {
          if (error->empty()) {
            *error = "a property name is not UTF-8";
          }
          return Owned();
        }
        CFDictionarySetValue(
            static_cast<CFMutableDictionaryRef>(const_cast<void*>(dictionary.object)),
            name.object, item.object);
      }
      return dictionary;
    }
    // A JSON null ends up here, so {"a":null} is refused rather than taken as a property left out.
    default:
      *error = "a property value must be a text, number, boolean, array, object or data";
      return Owned();
  }
}

Reply SysRoot(const Json& request) {
  Fields fields(request);
  std::string root;
  fields.Require("root").Get("root", root);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  iokit::SetSysRoot(root);
  return Reply::Ok();
}

Reply PciIds(const Json& request) {
  Fields fields(request);
  std::string path;
  fields.Require("path").Get("path", path);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  iokit::SetPciIdsPath(path);
  return Reply::Ok();
}

Reply MatchingFails(const Json& request) {
  Fields fields(request);
  // Starts as true, so a request without "fails" switches the failure on; PowerFails, in contrast,
  // insists on the member.
  bool fails = true;
  fields.Get("fails", fails);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  iokit::SetMatchingFails(fails);
  return Reply::Ok();
}

// Checks the request and builds the property objects before it touches the registry. The number in
// the reply is what later requests give as "parent" or "entry".
Reply Entry(const Json& request) {
  Fields fields(request);
  uint32_t parent = IO_OBJECT_NULL;
  std::string path;
  fields.Require("classes").Get("parent", parent).Get("path", path);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  iokit::EntrySpec spec;
  // Reading a missing member of a const Json with [] is not allowed, so this line depends on
  // Require("classes") having passed. The optional "properties" is asked for with contains()
  // first.
  const Json& classes = request["classes"];
  if (!classes.is_array() || classes.empty()) {
    return Reply::Error("\"classes\" must be an array of class names, the most derived first");
  }
  for (const Json& name : classes) {
    if (!name.is_string() || name.get<std::string>().empty()) {
      return Reply::Error("\"classes\" must be an array of class names, the most derived first");
    }
    spec.classes.push_back(name.get<std::string>());
  }
  Owned properties;
  if (request.contains("properties") && !request["properties"].is_null()) {
    if (!request["properties"].is_object()) {
      return Reply::Error("\"properties\" must be an object");
    }
    std::string error;
    properties = PropertyValue(request["properties"], 0, &error);
    if (properties.object == nullptr) {
      return Reply::Error("\"properties\": " + error);
    }
    // {"$data":"00"} is a JSON object and passes the test above, but PropertyValue makes data of
    // it, which must not be cast to a dictionary below.
    if (CFGetTypeID(properties.object) != CFDictionaryGetTypeID()) {
      return Reply::Error("\"properties\" must be an object, not data");
    }
  }
  if (s_entries.load() >= kMaxEntries) {
    return Reply::Error("too many entries");
  }
  // The spec holds a plain pointer, null when no properties were given. The local properties must
  // live until AddEntry has returned, as its destructor releases this function's reference.
  spec.properties = static_cast<CFDictionaryRef>(properties.object);
  spec.parent = parent;
  spec.path = path;
  const io_registry_entry_t entry = iokit::AddEntry(spec);
  if (entry == IO_OBJECT_NULL) {
    return Reply::Error("\"parent\" names no entry");
  }
  ++s_entries;
  return Reply::Ok({{"entry", entry}});
}

Reply Remove(const Json& request) {
  Fields fields(request);
  uint32_t entry = IO_OBJECT_NULL;
  fields.Require("entry").Get("entry", entry);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  iokit::RemoveEntry(entry);
  if (s_entries.load() > 0) {
    --s_entries;
  }
  return Reply::Ok();
}

Reply Uevent(const Json& request) {
  Fields fields(request);
  std::string action;
  std::string path;
  std::string subsystem;
  fields.Require("action").Get("action", action).Require("path").Get("path", path)
      .Require("subsystem").Get("subsystem", subsystem);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  // Builds the kernel's layout, a header and then NAME=value fields, each closed by a zero byte.
  // Action add, path /devices/x and subsystem usb give "add@/devices/x", "ACTION=add",
  // "DEVPATH=/devices/x" and "SUBSYSTEM=usb".
  std::string datagram = action + "@" + path;
  // Added with push_back because appending the literal "\0" would add nothing: it reads as an
  // empty C string.
  datagram.push_back('\0');
  datagram += "ACTION=" + action;
  datagram.push_back('\0');
  datagram += "DEVPATH=" + path;
  datagram.push_back('\0');
  datagram += "SUBSYSTEM=" + subsystem;
  datagram.push_back('\0');
  // A zero byte within the subsystem would end its field early and let the rest pass as another
  // field, so it is caught before InjectUevent sees the datagram.
  if (subsystem.find('\0') != std::string::npos ||
      !iokit::InjectUevent(datagram.data(), datagram.size())) {
    return Reply::Error("not a device event: an action and a path without control characters");
  }
  return Reply::Ok();
}

Reply InterfaceParent(const Json& request) {
  Fields fields(request);
  std::string name;
  std::optional<uint32_t> parent;
  fields.Require("name").Get("name", name).Get("parent", parent);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  // A null and a missing "parent" both become IO_OBJECT_NULL, the value that takes an earlier
  // choice of parent back.
  if (!iokit::SetInterfaceParent(name, parent.value_or(IO_OBJECT_NULL))) {
    return Reply::Error("\"parent\" is no entry given by iokit.entry");
  }
  return Reply::Ok();
}

Reply SMC(const Json& request) {
  Fields fields(request);
  fields.Require("keys");
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  const Json& keys = request["keys"];
  if (keys.is_null()) {
    iokit::SetSMC(std::nullopt);
    return Reply::Ok();
  }
  if (!keys.is_object()) {
    return Reply::Error("\"keys\" must be an object or null");
  }
  // The table is completed before SetSMC is called, so one bad key leaves the present controller
  // as it was.
  std::map<std::string, iokit::SMCKey> table;
  for (const auto& [name, value] : keys.items()) {
    if (!value.is_object()) {
      return Reply::Error("key \"" + name + "\" must be an object");
    }
    Fields key(value);
    iokit::SMCKey entry;
    key.Get("type", entry.type).Require("bytes");
    // The pointer avoids reading a missing member with [], since this line runs before key.Ok() is
    // asked.
    const Json* bytes = value.contains("bytes") ? &value["bytes"] : nullptr;
    if (!key.Ok() || bytes == nullptr || !bytes->is_array()) {
      return Reply::Error("key \"" + name + "\" needs \"bytes\", an array of numbers 0 to 255");
    }
    for (const Json& byte : *bytes) {
      // The unsigned test rules out -1 and 1.5, the comparison 256 and above, so the cast to
      // uint8_t loses nothing.
      if (!byte.is_number_unsigned() || byte.get<uint64_t>() > 255) {
        return Reply::Error("key \"" + name + "\" needs \"bytes\", an array of numbers 0 to 255");
      }
      entry.bytes.push_back(static_cast<uint8_t>(byte.get<uint64_t>()));
    }
    table[name] = std::move(entry);
  }
  // SetSMC judges the lengths: a key named "TC0" gets through the loop above and is refused here.
  if (!iokit::SetSMC(std::move(table))) {
    return Reply::Error("keys and types are four characters, values at most 32 bytes");
  }
  return Reply::Ok();
}

Reply HID(const Json& request) {
  Fields fields(request);
  fields.Require("services");
  if (!fields.Ok() || !request["services"].is_array()) {
    return Reply::Error("\"services\" must be an array");
  }
  std::vector<iokit::HIDService> services;
  for (const Json& value : request["services"]) {
    if (!value.is_object()) {
      return Reply::Error("a service must be an object");
    }
    Fields service(value);
    iokit::HIDService entry;
    service.Get("product", entry.product);
    // A null counts as left out, and entry.temperature then keeps the value HIDService starts
    // with. A whole number such as 48 is taken as 48.0.
    if (value.contains("temperature") && !value["temperature"].is_null()) {
      if (!value["temperature"].is_number()) {
        return Reply::Error("\"temperature\" must be a number");
      }
      entry.temperature = value["temperature"].get<double>();
    }
    if (!service.Ok()) {
      return Reply::Error(service.Error());
    }
    services.push_back(std::move(entry));
  }
  iokit::SetHIDServices(std::move(services));
  return Reply::Ok();
}

constexpr int64_t kMaxPowerWaitMs = 10000;

Reply Power(const Json& request) {
  // Built on the first call and reused by later ones. A message given as a number is not looked up
  // here, so a type without a name can be sent too.
  static const std::map<std::string, uint32_t> kMessages = {
      {"canSleep", kIOMessageCanSystemSleep},         {"willSleep", kIOMessageSystemWillSleep},
      {"willNotSleep", kIOMessageSystemWillNotSleep}, {"willPowerOn", kIOMessageSystemWillPowerOn},
      {"hasPoweredOn", kIOMessageSystemHasPoweredOn},
  };
  Fields fields(request);
  int64_t wait = 0;
  fields.Require("message").Get("wait", wait);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  if (wait < 0 || wait > kMaxPowerWaitMs) {
    return Reply::Error("\"wait\" must be 0 to 10000 milliseconds");
  }
  const Json& message = request["message"];
  uint32_t type = 0;
  if (message.is_string()) {
    const auto found = kMessages.find(message.get<std::string>());
    if (found == kMessages.end()) {
      return Reply::Error("unknown power message \"" + message.get<std::string>() + "\"");
    }
    type = found->second;
  } else if (message.is_number_unsigned() &&
             message.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    // The range test makes this cast exact: 4294967295 is the largest type accepted, and negative
    // or fractional numbers are not unsigned to the parser.
    type = static_cast<uint32_t>(message.get<uint64_t>());
  } else {
    return Reply::Error("\"message\" must be a message name or a 32-bit message type");
  }
  // Can hold the caller for up to wait milliseconds. With 0 the reply does not wait, so later
  // acknowledgements are missing from "acknowledged".
  const iokit::PowerDelivery delivery =
      iokit::SendPowerMessage(type, std::chrono::milliseconds(wait));
  return Reply::Ok({{"id", static_cast<int64_t>(delivery.id)},
                    {"delivered", delivery.delivered},
                    {"acknowledged", delivery.acknowledged}});
}

Reply PowerFails(const Json& request) {
  Fields fields(request);
  bool fails = false;
  fields.Require("fails").Get("fails", fails);
  if (!fields.Ok()) {
    return Reply::Error(fields.Error());
  }
  iokit::SetPowerRegistrationFails(fails);
  return Reply::Ok();
}

}  // namespace

// Ties each kind to its handler; the names are what clients send, so renaming one breaks them. The
// handlers keep no state in the registry, so two registries filled here act on the same entries
// and settings.
void RegisterIOKitKinds(Registry& registry) {
  registry.Register("iokit.sysRoot", SysRoot);
  registry.Register("iokit.pciIds", PciIds);
  registry.Register("iokit.matchingFails", MatchingFails);
  registry.Register("iokit.entry", Entry);
  registry.Register("iokit.remove", Remove);
  registry.Register("iokit.uevent", Uevent);
  registry.Register("iokit.interfaceParent", InterfaceParent);
  registry.Register("iokit.smc", SMC);
  registry.Register("iokit.hid", HID);
  registry.Register("iokit.power", Power);
  registry.Register("iokit.powerFails", PowerFails);
}

}  // namespace platform::controlsocket
