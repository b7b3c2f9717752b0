#include "base/fixedPath.h"

#include <cstdlib>

namespace quelt {

std::string FixedPathRoot() {
  const char* root = std::getenv(kFixedPathRootVariable);
  if (root == nullptr) {
    return {};
  }
  std::string text(root);
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  if (text == "/") {
    return {};
  }
  return text;
}

std::string FixedPath(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return std::string(path);
  }
  std::string root = FixedPathRoot();
  root.append(path);
  return root;
}

}  // namespace quelt
