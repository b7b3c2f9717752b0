/*
 * Decides trust in one pass: open the file through checked folders, hash what the descriptor
 * yields, then look the digest up in the allow-list. The first fault ends the pass and is what the
 * caller gets. CheckTrustedFile hashes the file piece by piece, while ReadTrustedFile loads it
 * first and hashes the loaded bytes. The allow-list is opened by the same OpenTrustedFile as the
 * file it judges.
 */
#include "codeTrust.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <vector>

#include "base/fixedPath.h"
#include "secureFile.h"

namespace platform::security {

namespace {

// Opens `path` by rules 1 to 3 and fills `st`.
OpenResult OpenTrustedFile(std::string_view path, struct stat* st) {
  std::string folder;
  std::string name;
  if (!SplitPath(path, &folder, &name)) {
    return {UniqueFd(), Fault::kParam};
  }
  // The file is then opened by name inside this folder's descriptor, so the path is not walked a
  // second time after its folders were checked.
  OpenResult dir = OpenTrustedFolder(folder);
  if (!dir.fd.valid()) {
    return dir;
  }
  OpenResult file = OpenFileIn(dir.fd.get(), name, st);
  if (!file.fd.valid()) {
    return file;
  }
  if (st->st_uid != 0) {
    return {UniqueFd(), Fault::kNotRootOwned};
  }
  // Mode 0755 passes; 0775 has the group's write bit and 0757 that of others.
  if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {UniqueFd(), Fault::kWritableByOthers};
  }
  return file;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Hashes from the descriptor's current position to the end, so `fd` must not have been read
// before. The fixed buffer keeps memory use the same for a file of any size.
Fault DigestOf(int fd, Digest* digest) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fault::kCrypto;
  }
  std::vector<uint8_t> buffer(256 * 1024);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal came before any byte was read, so trying again loses nothing.
      if (errno == EINTR) {
        continue;
      }
      return Fault::kIo;
    }
    if (n == 0) {
      break;
    }
    if (EVP_DigestUpdate(md.get(), buffer.data(), static_cast<size_t>(n)) != 1) {
      return Fault::kCrypto;
    }
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.get(), digest->data(), &length) != 1 || length != digest->size()) {
    return Fault::kCrypto;
  }
  return Fault::kNone;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

Fault DigestOfBytes(const std::vector<uint8_t>& bytes, Digest* digest) {
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest->data(), &length, EVP_sha256(), nullptr) !=
          1 ||
      length != digest->size()) {
    return Fault::kCrypto;
  }
  return Fault::kNone;
}

// Whether one line of the allow-list names `digest`.
bool LineNames(std::string_view line, const Digest& digest) {
  // Also keeps the reads of line[0] to line[63] below within the line.
  if (line.size() < 64) {
    return false;
  }
  // Without this a longer run of digits would match by its first 64. A carriage return counts as
  // white space, so lines ending in CR LF match too.
  if (line.size() > 64 && !std::isspace(static_cast<unsigned char>(line[64]))) {
    return false;
  }
  for (size_t i = 0; i < digest.size(); ++i) {
    // For "ba" the values are 11 and 10, and (11 << 4) | 10 is 186, the byte 0xba. A character
    // that is no digit gives -1 and ends the comparison.
    int high = HexValue(line[2 * i]);
    int low = HexValue(line[2 * i + 1]);
    if (high < 0 || low < 0 || ((high << 4) | low) != digest[i]) {
      return false;
    }
  }
  return true;
}

// Fault::kNone when the list is absent or names the digest.
Fault CheckAllowList(std::string_view listPath, const Digest& digest) {
  struct stat st {};
  OpenResult list = OpenTrustedFile(listPath, &st);
  if (list.fault == Fault::kNotFound) {
    // Only the file itself may be missing; a missing folder on the way is
    // the same as no list, as nobody but root can create either.
    return Fault::kNone;
  }
  // Faults of the list are folded into one value, so they cannot be mistaken for faults of the
  // file being judged.
  if (!list.fd.valid()) {
    return Fault::kAllowListInvalid;
  }
  std::vector<uint8_t> content;
  if (ReadAll(list.fd.get(), kMaxAllowListSize, &content) != Fault::kNone) {
    return Fault::kAllowListInvalid;
  }
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline. Adding 1 to npos would wrap to 0 and the loop would start
    // over on the same text for ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.front() != '#' && LineNames(line, digest)) {
      return Fault::kNone;
    }
  }
  // An existing but empty list ends here too: unlike an absent one, it refuses every file.
  return Fault::kNotAllowed;
}

}  // namespace

TrustResult CheckTrustedFile(std::string_view path) {
  return CheckTrustedFile(path, quelt::FixedPath(kAllowListPath));
}

TrustResult CheckTrustedFile(std::string_view path, std::string_view allowListPath) {
  TrustResult result;
  struct stat st {};
  OpenResult file = OpenTrustedFile(path, &st);
  if (!file.fd.valid()) {
    result.fault = file.fault;
    return result;
  }
  // Stored before the list is consulted, so a caller can still report the digest of a file refused
  // with kNotAllowed.
  result.fault = DigestOf(file.fd.get(), &result.digest);
  if (result.fault == Fault::kNone) {
    result.fault = CheckAllowList(allowListPath, result.digest);
  }
  return result;
}

TrustResult ReadTrustedFile(std::string_view path, size_t maxBytes,
                            std::vector<uint8_t>* content) {
  TrustResult result;
  // Emptied first, so a file that cannot be opened does not leave the caller's old bytes in place.
  content->clear();
  struct stat st {};
  OpenResult file = OpenTrustedFile(path, &st);
  if (!file.fd.valid()) {
    result.fault = file.fault;
    return result;
  }
  result.fault = ReadAll(file.fd.get(), maxBytes, content);
  if (result.fault == Fault::kNone) {
    // Hashes the bytes in memory rather than reading again; a write to the file between two reads
    // could make them differ.
    result.fault = DigestOfBytes(*content, &result.digest);
  }
  if (result.fault == Fault::kNone) {
    result.fault = CheckAllowList(quelt::FixedPath(kAllowListPath), result.digest);
  }
  // A caller that overlooks the fault finds no content to use.
  if (result.fault != Fault::kNone) {
    content->clear();
  }
  return result;
}

std::string DigestText(const Digest& digest) {
  return HexText(digest.data(), digest.size());
}

}  // namespace platform::security
