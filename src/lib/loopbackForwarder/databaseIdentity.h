// The identity of a database file: what tells the file under a path from one made anew there.
//
// The identity is the path, the device and the inode number and, where the file system keeps it,
// the file's birth time: inode numbers are handed out again once a file is deleted, so a file
// the agent recreates may get the number of the one it replaced. Any thread; a few system calls.
#pragma once

#include <optional>

#include "base/platformString.h"

namespace telemetry {

// Text for the mirror's target; "<path>\n?" when the file cannot be examined.
quelt::PlatformString DatabaseFileIdentity(const quelt::PlatformString& path);

// True for an identity of a file that could not be examined (gone, most likely).
inline bool IsMissingIdentity(const quelt::PlatformString& identity) {
  return identity.size() >= 2 && identity.compare(identity.size() - 2, 2, "\n?") == 0;
}

// The write-ahead log beside the database ("<path>-wal") as its device and inode; nothing when
// there is none. A connection in write-ahead mode keeps its log for as long as it is open, so
// a log that went, or another one in its place, means the writes since went nowhere.
std::optional<quelt::PlatformString> WalFileIdentity(const quelt::PlatformString& path);

// A descriptor held on the database file the store opened, so that the file is known by what
// it is rather than by its name: a file deleted, or renamed away or over, shows as no longer
// named by the path, and its inode number cannot be handed to another file while it is held.
//
// Never closed while the store's connection to the same file is open: closing any descriptor
// of a file drops every lock the process holds on it, the connection's too. Nothing is read
// through it but the first bytes of the file.
class DatabaseWitness {
 public:
  DatabaseWitness() = default;
  // Opens `path` without following a link; not open when that fails.
  explicit DatabaseWitness(const quelt::PlatformString& path);
  DatabaseWitness(DatabaseWitness&& other) noexcept;
  DatabaseWitness& operator=(DatabaseWitness&& other) noexcept;
  ~DatabaseWitness();

  void Reset();
  // True while `path` names the file held (it still has links and the path leads to it).
  bool NamedBy(const quelt::PlatformString& path) const;
  // Whether the file held begins as an SQLite database does. True also for an empty file (a
  // database not written yet), for one that cannot be read and when nothing is held.
  bool LooksLikeDatabase() const;

 private:
  int m_fd = -1;
};

}  // namespace telemetry
