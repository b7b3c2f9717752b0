// The files of a few folders whose names end in one of a few endings, as the report sources
// (and the launchd folders' scan) list them, with what a seen list must know about each folder
// to tell a file that is gone from one that was merely not listed this time.
//
// Report folders below home folders belong to their users, who can put anything there: links,
// FIFOs, files that vanish while they are listed, tens of thousands of files. So:
//
// Contract:
//  1. listFiles opens each folder as GuardedFolder (fileAccess.h) says, so no symbolic link
//     below its trusted part is followed, and takes its entries in the file system's order:
//     regular files only (no folders, links, FIFOs or devices), none hidden (a leading "." or
//     the platform's hidden flag), whose names end with one of the endings (with case). Nothing
//     is opened but the folders; an entry's status is read without following it.
//  2. An entry that vanished between the folder's listing and its status (a report retired
//     meanwhile) is passed over; one whose status cannot be read for another reason is passed
//     over too and leaves its folder incomplete. Neither ends the listing.
//  3. A folder is complete when it was read to its end and every entry in it was judged: a
//     file of a complete folder that the listing does not hold is gone (or beyond the bound of
//     rule 4). A folder that is not there (or one of its parents) is complete and empty; one
//     that cannot be opened (a link or a file in its place, no permission) or read to its end,
//     or that holds more entries than `entriesPerFolder` (the rest are not looked at), is
//     incomplete.
//  4. Of a folder's files at most `filesPerFolder` are listed: the newest by modification time
//     (of equal times, the smaller name), still in the file system's order. `passedOver`
//     counts the others.
//  5. A ListedFile's `modified` is its modification time in seconds since 1970 (none when it
//     could not be read); `folder` is the index of its folder in the listing.
//  6. ofPaths makes the listing of known paths (for callers and tests that found them by other
//     means): each file's folder is its path's parent, complete, and its time is read afresh.
//  7. Any thread; no state; nothing logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/fileAccess.h"

namespace Pelmora {

struct ListedFolder {
  GuardedFolder folder;
  std::string path;  // folder.path()
  bool complete = false;
  bool entryBoundReached = false;
  size_t passedOver = 0;  // files beyond filesPerFolder
};

struct ListedFile {
  std::string path;
  size_t folder = 0;
  std::string name;
  std::optional<double> modified;
};

struct ListingBounds {
  size_t filesPerFolder = SIZE_MAX;
  size_t entriesPerFolder = SIZE_MAX;
};

struct FileListing {
  std::vector<ListedFolder> folders;
  std::vector<ListedFile> files;

  static FileListing ofPaths(const std::vector<std::string>& paths);
  // The paths of the files, in the listing's order.
  std::vector<std::string> paths() const;
};

FileListing listFiles(const std::vector<std::string>& endings,
                      const std::vector<GuardedFolder>& folders, ListingBounds bounds = {});

}  // namespace Pelmora
