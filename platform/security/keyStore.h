// The machine's key store, standing in for the system keychain.
//
// Keys live one to a file in a folder that root owns and only root may
// enter (mode 0700); each file has mode 0600 and holds the key's label and
// its P-256 private key. The file is named after the SHA-256 digest of the
// label, so labels of any content never reach a path, and a listing of the
// folder shows no names. Files are written through a temporary file and a
// rename; a key is never changed in place, only added or removed, so a
// store that keys are added to and removed from one at a time (a key made
// at every start of a daemon, the previous one removed) stays the size of
// the keys it holds.
//
// Rules:
//  1. Every operation opens the folder afresh through the trusted walk of
//     secureFile.h and checks owner and mode of the folder and of the key
//     file it reads on the open descriptor; anything else is refused with
//     kUntrustedFolder, kNotRootOwned, kWritableByOthers or kSymlink.
//  2. The folder is created when missing (its parents with mode 0755); an
//     existing folder with the wrong owner or mode is refused, not repaired.
//  3. Add never replaces a key (kDuplicate); Find and Remove of a missing
//     label give kNotFound.
//  4. Nothing is logged, and key bytes are wiped from memory once used.
//
// Thread safety: a KeyStore is an immutable value; any number of threads and
// processes may use the same folder at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ecKey.h"
#include "fault.h"

namespace platform::security {

// Where the machine's store lives, before the fixed-path prefix.
inline constexpr std::string_view kSystemKeyStoreFolder = "/Library/Keychains/SystemKeys";

// Longest label the store takes, in bytes.
inline constexpr size_t kMaxLabelSize = 1024;

class KeyStore {
 public:
  // The machine's store, at kSystemKeyStoreFolder through quelt::FixedPath
  // (read again on every call, so TLM_ROOT is honoured as it stands then).
  static KeyStore System();

  explicit KeyStore(std::string folder) : m_folder(std::move(folder)) {}

  const std::string& Folder() const { return m_folder; }

  // Stores `key` (a private key) under `label`.
  Fault Add(std::string_view label, const EcKey& key) const;
  // The private key stored under `label`.
  Result<EcKey> Find(std::string_view label) const;
  // Deletes the key stored under `label`.
  Fault Remove(std::string_view label) const;
  // The labels of all keys, in no particular order. Key files that cannot be
  // read are passed over; temporary files left behind by a crash are removed.
  Result<std::vector<std::string>> Labels() const;

  // The file name that holds `label`'s key.
  static std::string FileNameOf(std::string_view label);

 private:
  std::string m_folder;
};

}  // namespace platform::security
