#include "tlmApp/cmdlineParser.h"

#include <cstdio>
#include <sstream>

namespace telemetry {

namespace {

void PrintLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

CmdlineParser::CmdlineParser(std::string programName) : m_programName(std::move(programName)) {}

void CmdlineParser::AddArgument(std::vector<std::string> names, Target target, std::string help) {
  m_arguments.push_back({std::move(names), target, std::move(help)});
}

const CmdlineParser::Argument* CmdlineParser::Find(const std::string& name) const {
  for (const Argument& argument : m_arguments) {
    for (const std::string& candidate : argument.m_names) {
      if (candidate == name) {
        return &argument;
      }
    }
  }
  return nullptr;
}

bool CmdlineParser::Parse(int argc, const char* const* argv) {
  if (argc < 2) {
    return true;
  }
  int index = 1;
  while (index < argc) {
    const std::string token = argv[index] ? argv[index] : "";
    std::string name = token;
    std::string value;
    bool fromNext = false;
    if (size_t equals = token.find('='); equals != std::string::npos) {
      name = token.substr(0, equals);
      value = token.substr(equals + 1);
    } else if (index + 1 < argc) {
      value = argv[index + 1] ? argv[index + 1] : "";
      fromNext = true;
    }

    const Argument* argument = Find(name);
    if (!argument) {
      PrintLine("Unknown command line argument '" + name + "'");
      ++index;
      continue;
    }

    bool consumed = false;
    if (bool* const* flag = std::get_if<bool*>(&argument->m_target)) {
      if (value.empty() || value == "true") {
        **flag = true;
        consumed = fromNext;
      } else if (value == "false") {
        **flag = false;
        consumed = fromNext;
      } else {
        **flag = true;
      }
    } else {
      if (value.empty()) {
        return false;
      }
      if (quelt::PlatformString* const* text =
              std::get_if<quelt::PlatformString*>(&argument->m_target)) {
        **text = quelt::PlatformString(value);
      } else {
        int32_t number = 0;
        std::istringstream stream(value);
        stream >> number;
        **std::get_if<int32_t*>(&argument->m_target) = number;
      }
      consumed = fromNext;
    }
    index += consumed ? 2 : 1;
  }
  return true;
}

void CmdlineParser::PrintHelp() const {
  size_t width = 0;
  for (const Argument& argument : m_arguments) {
    size_t sum = 0;
    for (const std::string& name : argument.m_names) {
      sum += name.size() + 2;
    }
    width = std::max(width, sum);
  }
  PrintLine("Usage:");
  PrintLine("  " + m_programName + " [OPTION...]");
  PrintLine("");
  PrintLine("Application Options:");
  for (const Argument& argument : m_arguments) {
    std::string names;
    for (const std::string& name : argument.m_names) {
      if (!names.empty()) {
        names += ", ";
      }
      names += name;
    }
    names.resize(std::max(width, names.size() + 2), ' ');
    PrintLine("  " + names + argument.m_help);
  }
}

}  // namespace telemetry
