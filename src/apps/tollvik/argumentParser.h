// A small command-line parser: a program declares its options, parses its argv once, reads the
// values of the options that were given and prints a help text built from the declarations.
//
// Contract:
//  1. Options are matched by their full names only, exactly and case-sensitively; there are no
//     combined short options, no name=value syntax and no positional arguments.
//  2. An option with a value count of 0 is a flag: when given it carries a copy of its default
//     value. Any other option takes every following element up to the next one that begins with
//     "-" (or the end) as its values, all of them as std::string, and needs at least its count.
//     So a value can never begin with "-"; the empty text is a value.
//  3. The first failing element ends the parse: an unknown element (status 1, with that
//     element), too few values (2, with the option as typed) or an option met a second time
//     (3, with the option at its second occurrence). Nothing is thrown.
//  4. Parsing changes the stored arguments (consumed flags and values), so a parser is parsed
//     once; a second parse reports every option met before as duplicated. The lookups read
//     copies and change nothing; a value of another type than asked reads as none.
//  5. The help text: "OVERVIEW: <name> <version>", the description, a "USAGE:" section only
//     when the usage text is not empty, then "OPTIONS:" with one line per option in declaration
//     order: its names, each followed by a space, padded to the widest such text, a tab and the
//     description as it stands (line breaks and tabs included). An option without a
//     description has no line.
//
// Not thread-safe: one parser belongs to one thread.
#pragma once

#include <any>
#include <list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.h"

namespace telemetry {

enum class ArgumentParserStatus : int {
  Success = 0,
  UnknownArgument = 1,
  TooFewValues = 2,
  DuplicatedArgument = 3,
};

struct ArgumentParseResult {
  ArgumentParserStatus status = ArgumentParserStatus::Success;
  // The unknown element (1), the option as typed (2, 3), empty on success.
  std::string text;
};

// One declared option.
class Argument {
 public:
  using Iterator = std::vector<std::string>::const_iterator;

  Argument(std::vector<std::string> names, const std::string& description, int valueCount,
           const std::any& defaultValue);

  const std::vector<std::string>& Names() const { return m_names; }
  const std::string& Description() const { return m_description; }
  int ValueCount() const { return m_valueCount; }
  bool IsConsumed() const { return m_consumed; }
  const std::vector<std::any>& Values() const { return m_values; }

  // Takes the option's values from [first, last), the elements after the option itself, and
  // returns the position after them, or why it could not.
  quelt::expected<Iterator, ArgumentParserStatus> Consume(Iterator first, Iterator last);

  // The first value as T; none without values or when it holds another type. For
  // std::vector<std::string>: all values, none without values or when any is not a string.
  template <typename T>
  std::optional<T> Get() const {
    if (m_values.empty()) {
      return std::nullopt;
    }
    if (const T* value = std::any_cast<T>(&m_values.front())) {
      return *value;
    }
    return std::nullopt;
  }

  // The option's help line, padded to the stream's field width (left adjusted).
  friend std::ostream& operator<<(std::ostream& out, const Argument& argument);

 private:
  std::vector<std::string> m_names;
  std::string m_description;
  int m_valueCount = 0;
  bool m_consumed = false;
  std::any m_defaultValue;
  std::vector<std::any> m_values;
};

template <>
std::optional<std::vector<std::string>> Argument::Get<std::vector<std::string>>() const;

class ArgumentParser {
 public:
  ArgumentParser(const std::string& name, const std::string& description,
                 const std::string& version, const std::string& usage);
  // The index holds views into the arguments, which a move carries along and a copy would not.
  ArgumentParser(ArgumentParser&&) = default;
  ArgumentParser& operator=(ArgumentParser&&) = default;
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  // Appends a copy of `argument`; a name declared before now names the new argument.
  void AddArgument(const Argument& argument);

  // Parses a command line whose first element is the program name.
  ArgumentParseResult ParseArgs(int argc, char** argv);
  ArgumentParseResult ParseArgs(const std::vector<std::string>& arguments);

  // A copy of the argument named `name`; a name without a leading "-" is also looked up with
  // "-" and then "--" in front.
  std::optional<Argument> GetArgument(std::string_view name) const;

  // The first value of the named argument as T; none when it is unknown, has no values or its
  // first value holds another type.
  template <typename T>
  std::optional<T> Get(std::string_view name) const {
    const Argument* argument = Find(name);
    if (argument == nullptr) {
      return std::nullopt;
    }
    return argument->Get<T>();
  }

  // The help text.
  friend std::ostream& operator<<(std::ostream& out, const ArgumentParser& parser);

 private:
  using Arguments = std::list<Argument>;

  const Argument* Find(std::string_view name) const;

  std::string m_name;
  std::string m_description;
  std::string m_version;
  std::string m_usage;
  Arguments m_arguments;  // a list, so that the index's views and iterators stay valid
  std::unordered_map<std::string_view, Arguments::iterator> m_index;
};

}  // namespace telemetry
