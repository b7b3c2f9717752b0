#include "tracker/tablePlan.h"

#include <algorithm>

#include "base/jsonString.h"

namespace telemetry {

MemberNames SortMemberNames(std::span<const std::string_view> names) {
  MemberNames sorted;
  sorted.order.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    sorted.order[i] = static_cast<uint32_t>(i);
  }
  std::sort(sorted.order.begin(), sorted.order.end(), [&](uint32_t a, uint32_t b) {
    int order = names[a].compare(names[b]);
    return order != 0 ? order < 0 : a < b;
  });
  for (size_t i = 0; i < sorted.order.size();) {
    size_t last = i + 1;
    while (last < sorted.order.size() && names[sorted.order[last]] == names[sorted.order[i]]) {
      ++last;
    }
    MemberNames::Name name{static_cast<uint32_t>(i), static_cast<uint32_t>(last),
                           static_cast<uint32_t>(sorted.keys.size()), 0};
    sorted.keys += ',';
    if (quelt::AppendJsonString(names[sorted.order[i]], sorted.keys)) {
      sorted.keys += ':';
      name.keyLength = static_cast<uint32_t>(sorted.keys.size() - name.keyOffset);
    } else {
      sorted.keys.resize(name.keyOffset);
    }
    sorted.names.push_back(name);
    i = last;
  }
  return sorted;
}

}  // namespace telemetry
