#include "Common/folderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "Common/systemQueries.h"
#include "Common/textHelpers.h"

namespace Pelmora {

namespace {

bool HasEnding(std::string_view name, const std::vector<std::string>& endings) {
  for (const std::string& ending : endings) {
    if (EndsWith(name, ending)) {
      return true;
    }
  }
  return false;
}

std::string Join(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

struct Candidate {
  std::string name;
  double modified = 0;
  bool timed = false;
  size_t order = 0;
};

// Whether `a` is kept before `b` when a folder holds more files than its bound: the newer one,
// and of equal times the smaller name.
bool Newer(const Candidate& a, const Candidate& b) {
  const double left = a.timed ? a.modified : -1e300;
  const double right = b.timed ? b.modified : -1e300;
  if (left != right) {
    return left > right;
  }
  return a.name < b.name;
}

// The files of one open folder (rules 1 to 4); false when it was not read to its end or an
// entry could not be judged.
bool ListFolder(int fd, const std::vector<std::string>& endings, const ListingBounds& bounds,
                ListedFolder* folder, std::vector<Candidate>* kept) {
  const int listingFd = ::dup(fd);
  if (listingFd < 0) {
    return false;
  }
  DIR* listing = ::fdopendir(listingFd);
  if (listing == nullptr) {
    ::close(listingFd);
    return false;
  }
  bool complete = true;
  size_t examined = 0;
  size_t order = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      complete = complete && errno == 0;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name.empty() || name.front() == '.') {
      continue;
    }
    if (examined == bounds.entriesPerFolder) {
      folder->entryBoundReached = true;
      complete = false;
      break;
    }
    ++examined;
    if (!HasEnding(name, endings)) {
      continue;
    }
    struct stat status {};
    if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the folder was read: nothing to judge. Any other failure leaves the folder
      // unjudged, but the rest of it is listed all the same.
      complete = complete && errno == ENOENT;
      continue;
    }
    if (!S_ISREG(status.st_mode) || system::hasHiddenFlag(status)) {
      continue;
    }
    Candidate candidate{std::string(name), system::modificationSeconds(status), true, order++};
    kept->push_back(std::move(candidate));
    if (kept->size() > bounds.filesPerFolder) {
      // A heap whose top is the file that goes first: the oldest one.
      std::push_heap(kept->begin(), kept->end(), Newer);
      std::pop_heap(kept->begin(), kept->end(), Newer);
      kept->pop_back();
      ++folder->passedOver;
    } else if (kept->size() == bounds.filesPerFolder) {
      std::make_heap(kept->begin(), kept->end(), Newer);
    }
  }
  ::closedir(listing);
  std::sort(kept->begin(), kept->end(),
            [](const Candidate& a, const Candidate& b) { return a.order < b.order; });
  return complete;
}

}  // namespace

FileListing FileListing::ofPaths(const std::vector<std::string>& paths) {
  FileListing listing;
  for (const std::string& path : paths) {
    const size_t slash = path.find_last_of('/');
    const std::string parent =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t index = 0;
    while (index < listing.folders.size() && listing.folders[index].path != parent) {
      ++index;
    }
    if (index == listing.folders.size()) {
      ListedFolder folder;
      folder.folder = GuardedFolder{parent, ""};
      folder.path = parent;
      folder.complete = true;
      listing.folders.push_back(std::move(folder));
    }
    ListedFile file{path, index, name, std::nullopt};
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
      file.modified = system::modificationSeconds(status);
    }
    listing.files.push_back(std::move(file));
  }
  return listing;
}

std::vector<std::string> FileListing::paths() const {
  std::vector<std::string> result;
  result.reserve(files.size());
  for (const ListedFile& file : files) {
    result.push_back(file.path);
  }
  return result;
}

FileListing listFiles(const std::vector<std::string>& endings,
                      const std::vector<GuardedFolder>& folders, ListingBounds bounds) {
  FileListing listing;
  for (const GuardedFolder& guarded : folders) {
    ListedFolder folder;
    folder.folder = guarded;
    folder.path = guarded.path();
    const size_t index = listing.folders.size();
    const int fd = guarded.open();
    if (fd < 0) {
      // Nothing there is an empty folder; anything else (a link, a file, no permission) says
      // nothing of what the folder holds.
      folder.complete = errno == ENOENT;
      listing.folders.push_back(std::move(folder));
      continue;
    }
    std::vector<Candidate> kept;
    if (!endings.empty()) {
      folder.complete = ListFolder(fd, endings, bounds, &folder, &kept);
    } else {
      folder.complete = true;
    }
    ::close(fd);
    for (Candidate& candidate : kept) {
      listing.files.push_back(ListedFile{Join(folder.path, candidate.name), index,
                                         std::move(candidate.name),
                                         candidate.timed ? std::optional(candidate.modified)
                                                         : std::nullopt});
    }
    listing.folders.push_back(std::move(folder));
  }
  return listing;
}

}  // namespace Pelmora
