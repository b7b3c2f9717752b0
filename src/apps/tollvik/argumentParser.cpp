#include "argumentParser.h"

#include <algorithm>
#include <iomanip>
#include <utility>

namespace telemetry {

namespace {

bool IsOptionText(const std::string& text) { return !text.empty() && text.front() == '-'; }

}  // namespace

Argument::Argument(std::vector<std::string> names, const std::string& description, int valueCount,
                   const std::any& defaultValue)
    : m_names(std::move(names)),
      m_description(description),
      m_valueCount(valueCount),
      m_defaultValue(defaultValue) {}

quelt::expected<Argument::Iterator, ArgumentParserStatus> Argument::Consume(Iterator first,
                                                                            Iterator last) {
  if (m_consumed) {
    return quelt::unexpected(ArgumentParserStatus::DuplicatedArgument);
  }
  m_consumed = true;
  if (m_valueCount <= 0) {
    m_values.push_back(m_defaultValue);
    return first;
  }
  const Iterator end = std::find_if(first, last, IsOptionText);
  if (end - first < m_valueCount) {
    return quelt::unexpected(ArgumentParserStatus::TooFewValues);
  }
  for (Iterator value = first; value != end; ++value) {
    m_values.emplace_back(*value);
  }
  return end;
}

template <>
std::optional<std::vector<std::string>> Argument::Get<std::vector<std::string>>() const {
  if (m_values.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> values;
  values.reserve(m_values.size());
  for (const std::any& value : m_values) {
    const std::string* text = std::any_cast<std::string>(&value);
    if (text == nullptr) {
      return std::nullopt;
    }
    values.push_back(*text);
  }
  return values;
}

std::ostream& operator<<(std::ostream& out, const Argument& argument) {
  const std::streamsize width = out.width(0);
  if (argument.m_description.empty()) {
    return out;
  }
  std::string names;
  for (const std::string& name : argument.m_names) {
    names += name;
    names += ' ';
  }
  out << std::left << std::setw(static_cast<int>(width)) << names << '\t' << argument.m_description
      << '\n';
  return out;
}

ArgumentParser::ArgumentParser(const std::string& name, const std::string& description,
                               const std::string& version, const std::string& usage)
    : m_name(name), m_description(description), m_version(version), m_usage(usage) {
  m_index.max_load_factor(1.0f);
}

void ArgumentParser::AddArgument(const Argument& argument) {
  const auto added = m_arguments.insert(m_arguments.end(), argument);
  for (const std::string& name : added->Names()) {
    // The key views the name inside the new argument, so drop an older key first.
    m_index.erase(name);
    m_index.emplace(std::string_view(name), added);
  }
}

ArgumentParseResult ArgumentParser::ParseArgs(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) {
    arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  return ParseArgs(arguments);
}

ArgumentParseResult ArgumentParser::ParseArgs(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return {};
  }
  auto position = arguments.begin() + 1;
  while (position != arguments.end()) {
    const auto found = m_index.find(std::string_view(*position));
    if (found == m_index.end()) {
      return {ArgumentParserStatus::UnknownArgument, *position};
    }
    auto next = found->second->Consume(position + 1, arguments.end());
    if (!next) {
      return {next.error(), *position};
    }
    position = *next;
  }
  return {};
}

const Argument* ArgumentParser::Find(std::string_view name) const {
  auto found = m_index.find(name);
  if (found == m_index.end() && !name.empty() && name.front() != '-') {
    for (const char* prefix : {"-", "--"}) {
      found = m_index.find(std::string(prefix).append(name));
      if (found != m_index.end()) {
        break;
      }
    }
  }
  return found == m_index.end() ? nullptr : &*found->second;
}

std::optional<Argument> ArgumentParser::GetArgument(std::string_view name) const {
  const Argument* argument = Find(name);
  if (argument == nullptr) {
    return std::nullopt;
  }
  return *argument;
}

std::ostream& operator<<(std::ostream& out, const ArgumentParser& parser) {
  out << std::left;
  out << "OVERVIEW: " << parser.m_name << ' ' << parser.m_version << '\n';
  if (!parser.m_description.empty()) {
    out << parser.m_description << "\n\n";
  }
  if (!parser.m_usage.empty()) {
    out << "USAGE:" << '\n' << parser.m_usage << "\n\n";
  }
  size_t width = 0;
  for (const Argument& argument : parser.m_arguments) {
    size_t names = 0;
    for (const std::string& name : argument.Names()) {
      names += name.size() + 1;
    }
    width = std::max(width, names);
  }
  out << "OPTIONS:" << '\n';
  for (const Argument& argument : parser.m_arguments) {
    out << std::setw(static_cast<int>(width)) << argument;
  }
  return out;
}

}  // namespace telemetry
