// How distributed notifications travel between processes: the wire form of one notification,
// the folder of observer sockets, sending to every observer and receiving with credentials.
//
// The folder ("/var/run/distributed-notifications" through the fixed-path helper) holds one
// datagram socket per observing process, named "n.<pid>.<16 hex digits>", mode 0666 so that
// every user can post. Root makes the folder with mode 1777: anyone can add a socket, only its
// owner (or root) can remove or replace it. A folder that is not owned by root or by this
// process's user, or that others may write without the sticky bit, is not used.
//
// A sender opens each entry with O_PATH | O_NOFOLLOW, checks that it is a socket and connects
// through the descriptor (/proc/self/fd), so the socket checked is the one written to and no
// symbolic link is ever followed. A hard link could still name someone else's socket, but the
// kernel's hard-link protection lets a user link only sockets that user may write to anyway.
//
// The receiver asks the kernel for the sender's credentials (SO_PASSCRED): every datagram
// arrives with the uid, gid and pid of the sending process, and one without them is dropped.
//
// Wire form, little endian: "CFDN", version 1, flags (bit 0: an object follows, bit 1: a
// userInfo follows, no other bit), name length (16 bits), object length (16 bits), userInfo
// length (32 bits), then the name, the object and the userInfo (a binary property list whose
// root is a dictionary). The datagram is exactly that long.
#pragma once

#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNotificationCenter.h>
#include <CoreFoundation/CFString.h>
#include <dispatch/dispatch.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cf::notify {

inline constexpr const char* kFolder = "/var/run/distributed-notifications";
inline constexpr size_t kHeaderLength = 14;
inline constexpr size_t kMaxDatagram =
    kHeaderLength + 2 * kCFNotificationMaxNameLength + kCFNotificationMaxUserInfoLength;

// One notification in its wire form.
struct Message {
  std::string name;
  std::optional<std::string> object;
  std::vector<uint8_t> userInfo;  // a binary property list; empty for none
};

// The message for a post, checked against the bounds of the center's contract (rule 6); false
// with the reason when it breaks one. `object` must be NULL or a string.
bool MakeMessage(CFStringRef name, CFTypeRef object, CFDictionaryRef userInfo, Message* message,
                 std::string* why);

std::vector<uint8_t> Encode(const Message& message);
// The message of one datagram; false with the reason when it is malformed or breaks a bound.
// The userInfo bytes are only measured here, not read (ReadUserInfo does that).
bool Decode(const uint8_t* data, size_t size, Message* message, std::string* why);

// The userInfo of a decoded message as a new immutable dictionary (NULL for none, which is
// not a failure); false with the reason when the bytes are not a binary property list whose
// root is a dictionary.
bool ReadUserInfo(const std::vector<uint8_t>& bytes, CFDictionaryRef* userInfo, std::string* why);

// The folder as this process uses it now (TLM_ROOT applied).
std::string FolderPath();

// Sends one datagram to every observer socket of the folder (rule 8 of the center: at most
// 100 ms of waiting for each full one). Returns how many observers took it; 0 when the folder
// does not exist.
size_t SendToAll(const std::vector<uint8_t>& datagram);

// The sending process of a datagram, as the kernel gave it.
using Credentials = CFNotificationPosterCredentials;

// One observing process's socket in the folder and the reader that drains it on a queue of
// its own, handing every well-formed message to the handler (on that queue, one at a time).
class Receiver {
 public:
  using Handler = std::function<void(Message&&, const Credentials&)>;

  // The socket bound in the folder (made first when it is missing), or nullptr with the reason.
  // Sockets of this process's user that nobody serves any more are removed first.
  static std::unique_ptr<Receiver> Open(Handler handler, std::string* why);
  // Removes the socket from the folder at once; the reader stops after the message in hand.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  const std::string& Path() const { return m_path; }

  struct State;

 private:
  Receiver() = default;

  std::string m_path;
  dispatch_queue_t m_queue = nullptr;
  dispatch_source_t m_source = nullptr;
};

// Writes one line to stderr about a dropped notification: the first ten, then every
// thousandth, so that a flood of bad messages cannot flood the log.
void Complain(std::string_view what);

}  // namespace cf::notify
