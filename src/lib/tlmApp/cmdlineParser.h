// A small command-line parser for the daemon and the per-user session agent.
//
// Arguments are added in order, each with its names (complete tokens such as "-h", compared
// exactly), a target variable that the parser writes and never owns, and a help text. A token
// is either "name=value" or "name" followed by its value in the next token:
//  - an unknown name is reported on standard output as "Unknown command line argument 'name'"
//    and skipped (a value taken from the next token stays a token of its own);
//  - a bool takes no value, "true" or "false" (the next token is consumed only for these);
//    any other value sets it true and is left for the next round;
//  - a text stores its value unchanged; an integer stores the number its value begins with
//    (0 when there is none);
//  - an integer or text without a value ends parsing: `Parse` returns false.
// Later occurrences overwrite earlier ones.
//
// Threads: a parser is a short-lived local object used on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/platformString.h"

namespace telemetry {

class CmdlineParser {
 public:
  using Target = std::variant<int32_t*, bool*, quelt::PlatformString*>;

  struct Argument {
    std::vector<std::string> m_names;
    Target m_target;
    std::string m_help;
  };

  explicit CmdlineParser(std::string programName);

  // Appends one argument; the first argument with a matching name wins.
  void AddArgument(std::vector<std::string> names, Target target, std::string help);
  // False only when an integer or text argument has no value.
  bool Parse(int argc, const char* const* argv);
  // Writes the usage text to standard output.
  void PrintHelp() const;

 private:
  const Argument* Find(const std::string& name) const;

  std::string m_programName;
  std::vector<Argument> m_arguments;
};

}  // namespace telemetry
