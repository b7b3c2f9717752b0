/*
 * Gives the texts for the results of storing values. A set is printed by testing a fixed list of
 * flags in order and joining the names of those it holds.
 */
#include "deviceEntity/deviceEntity.h"

#include <string>

namespace telemetry {

std::string_view ToString(TlmPutFlag flag) noexcept {
  switch (flag) {
    case TlmPutFlag::Error:
      return "Error";
    case TlmPutFlag::NotSupported:
      return "NotSupported";
    case TlmPutFlag::New:
      return "New";
    case TlmPutFlag::Unchanged:
      return "Unchanged";
    case TlmPutFlag::KeyChanged:
      return "KeyChanged";
    case TlmPutFlag::Changed:
      return "Changed";
  }
  return "<unknown>";
}

std::string FormatPutFlags(TlmPutFlags flags) {
  static constexpr TlmPutFlag kOrder[] = {TlmPutFlag::Error,     TlmPutFlag::NotSupported,
                                          TlmPutFlag::New,       TlmPutFlag::Unchanged,
                                          TlmPutFlag::KeyChanged, TlmPutFlag::Changed};
  std::string text;
  for (const TlmPutFlag flag : kOrder) {
    if (flags.test(flag)) {
      text += ToString(flag);
      text += ", ";
    }
  }
  if (text.empty()) {
    return "None";
  }
  // Every name brought its own ", ", so the last two characters go. New with Changed builds "New,
  // Changed, " and ends as "New, Changed".
  text.resize(text.size() - 2);
  return text;
}

}  // namespace telemetry
