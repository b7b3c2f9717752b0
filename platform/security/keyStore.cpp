#include "keyStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/fixedPath.h"
#include "secureFile.h"

namespace platform::security {

namespace {

// File layout:
//   magic (8) | kind (1) | label size (2, big-endian) | label |
//   key pair (EcKey::ExportPrivate, 97) | SHA-256 of everything before (32)
// The digest catches a file damaged on disk, so that a damaged key is never
// used to protect data that could then not be recovered.
constexpr std::array<uint8_t, 8> kMagic = {'T', 'L', 'M', 'K', 'E', 'Y', '0', '1'};
constexpr uint8_t kKindP256 = 1;
constexpr size_t kMaxKeyFile = 8192;
constexpr std::string_view kSuffix = ".key";
// A temporary file older than this was left by a writer that died.
constexpr time_t kStaleTempSeconds = 600;

bool ValidLabel(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabelSize &&
         label.find('\0') == std::string_view::npos;
}

// Opens the store's folder, creating it when missing, and checks that only
// root may use it.
OpenResult OpenStore(const std::string& path) {
  std::string parent;
  std::string name;
  if (!SplitPath(path, &parent, &name)) {
    return {UniqueFd(), Fault::kParam};
  }
  OpenResult dir = OpenTrustedFolder(parent, 0755);
  if (!dir.fd.valid()) {
    return dir;
  }
  int fd = openat(dir.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(dir.fd.get(), name.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return {UniqueFd(), Fault::kIo};
    }
    fd = openat(dir.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    struct stat st {};
    if (fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return {UniqueFd(), Fault::kSymlink};
    }
    return {UniqueFd(), errno == ENOTDIR ? Fault::kNotRegular : Fault::kIo};
  }
  UniqueFd store(fd);
  // The umask may have taken bits from the mode asked for; a folder made
  // here gets exactly 0700.
  if (created && fchmod(fd, 0700) != 0) {
    return {UniqueFd(), Fault::kIo};
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return {UniqueFd(), Fault::kIo};
  }
  if (st.st_uid != 0) {
    return {UniqueFd(), Fault::kNotRootOwned};
  }
  if ((st.st_mode & 077) != 0) {
    return {UniqueFd(), Fault::kWritableByOthers};
  }
  return {std::move(store), Fault::kNone};
}

constexpr size_t kDigestSize = 32;

void Sha256(const uint8_t* data, size_t size, uint8_t* out) {
  unsigned int length = 0;
  EVP_Digest(data, size, out, &length, EVP_sha256(), nullptr);
}

// Reads one key file in the open store: fills `label` and, when `key` is not
// null, the key.
Fault ReadKeyFile(int store, const std::string& fileName, std::string* label, EcKey* key) {
  struct stat st {};
  OpenResult file = OpenFileIn(store, fileName, &st);
  if (!file.fd.valid()) {
    return file.fault;
  }
  if (st.st_uid != 0) {
    return Fault::kNotRootOwned;
  }
  if ((st.st_mode & 077) != 0) {
    return Fault::kWritableByOthers;
  }
  std::vector<uint8_t> content;
  Fault read = ReadAll(file.fd.get(), kMaxKeyFile, &content);
  // The key bytes in `content` are wiped however this ends.
  struct Wipe {
    std::vector<uint8_t>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{content};
  if (read == Fault::kTooLarge) {
    return Fault::kCorrupt;
  }
  if (read != Fault::kNone) {
    return read;
  }
  constexpr size_t kHeader = kMagic.size() + 1 + 2;
  if (content.size() < kHeader + kExportSize + kDigestSize ||
      !std::equal(kMagic.begin(), kMagic.end(), content.begin()) ||
      content[kMagic.size()] != kKindP256) {
    return Fault::kCorrupt;
  }
  size_t labelSize = (size_t{content[kMagic.size() + 1]} << 8) | content[kMagic.size() + 2];
  if (content.size() != kHeader + labelSize + kExportSize + kDigestSize) {
    return Fault::kCorrupt;
  }
  std::array<uint8_t, kDigestSize> digest{};
  Sha256(content.data(), content.size() - kDigestSize, digest.data());
  if (!std::equal(digest.begin(), digest.end(), content.end() - kDigestSize)) {
    return Fault::kCorrupt;
  }
  label->assign(reinterpret_cast<const char*>(content.data() + kHeader), labelSize);
  if (key == nullptr) {
    return Fault::kNone;
  }
  Result<EcKey> imported =
      EcKey::ImportPrivate(ByteView(content.data() + kHeader + labelSize, kExportSize));
  if (!imported.ok()) {
    return imported.fault;
  }
  *key = std::move(imported.value);
  return Fault::kNone;
}

bool IsKeyFileName(const char* name) {
  std::string_view text(name);
  if (text.size() != 64 + kSuffix.size() || text.substr(64) != kSuffix) {
    return false;
  }
  return std::all_of(text.begin(), text.begin() + 64,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

KeyStore KeyStore::System() {
  return KeyStore(quelt::FixedPath(kSystemKeyStoreFolder));
}

std::string KeyStore::FileNameOf(std::string_view label) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(label.data(), label.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string name = HexText(digest.data(), length);
  name.append(kSuffix);
  return name;
}

Fault KeyStore::Add(std::string_view label, const EcKey& key) const {
  if (!ValidLabel(label) || key.empty() || !key.IsPrivate()) {
    return Fault::kParam;
  }
  Result<SecretBytes> exported = key.ExportPrivate();
  if (!exported.ok()) {
    return exported.fault;
  }
  OpenResult store = OpenStore(m_folder);
  if (!store.fd.valid()) {
    return store.fault;
  }
  SecretBytes content(kMagic.begin(), kMagic.end());
  content.push_back(kKindP256);
  content.push_back(static_cast<uint8_t>(label.size() >> 8));
  content.push_back(static_cast<uint8_t>(label.size() & 0xFF));
  content.insert(content.end(), label.begin(), label.end());
  content.insert(content.end(), exported.value.begin(), exported.value.end());
  content.resize(content.size() + kDigestSize);
  Sha256(content.data(), content.size() - kDigestSize,
         content.data() + content.size() - kDigestSize);
  return WriteFileAtomic(store.fd.get(), FileNameOf(label), content.data(), content.size(), 0600,
                         false);
}

Result<EcKey> KeyStore::Find(std::string_view label) const {
  if (!ValidLabel(label)) {
    return Fault::kParam;
  }
  OpenResult store = OpenStore(m_folder);
  if (!store.fd.valid()) {
    return store.fault;
  }
  std::string stored;
  EcKey key;
  Fault read = ReadKeyFile(store.fd.get(), FileNameOf(label), &stored, &key);
  if (read != Fault::kNone) {
    return read;
  }
  if (stored != label) {
    return Fault::kCorrupt;
  }
  return key;
}

Fault KeyStore::Remove(std::string_view label) const {
  if (!ValidLabel(label)) {
    return Fault::kParam;
  }
  OpenResult store = OpenStore(m_folder);
  if (!store.fd.valid()) {
    return store.fault;
  }
  if (unlinkat(store.fd.get(), FileNameOf(label).c_str(), 0) != 0) {
    return errno == ENOENT ? Fault::kNotFound : Fault::kIo;
  }
  fsync(store.fd.get());
  return Fault::kNone;
}

Result<std::vector<std::string>> KeyStore::Labels() const {
  OpenResult store = OpenStore(m_folder);
  if (!store.fd.valid()) {
    return store.fault;
  }
  int listFd = dup(store.fd.get());
  if (listFd < 0) {
    return Fault::kIo;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(listFd), closedir);
  if (!dir) {
    close(listFd);
    return Fault::kIo;
  }
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::vector<std::string> labels;
  while (struct dirent* entry = readdir(dir.get())) {
    const char* name = entry->d_name;
    if (std::string_view(name).starts_with(kTempPrefix)) {
      struct stat st {};
      if (fstatat(store.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          now.tv_sec - st.st_mtime > kStaleTempSeconds) {
        unlinkat(store.fd.get(), name, 0);
      }
      continue;
    }
    if (!IsKeyFileName(name)) {
      continue;
    }
    std::string label;
    if (ReadKeyFile(store.fd.get(), name, &label, nullptr) == Fault::kNone &&
        FileNameOf(label) == name) {
      labels.push_back(std::move(label));
    }
  }
  return labels;
}

}  // namespace platform::security
