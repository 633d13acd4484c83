// The agent's command line: three options, their parser and the usage text.
// Parsing is a pure function of the arguments, so every rule can be checked
// from a table without starting a process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

struct options {
  std::string Config = ".local/demo/agent.json";
  std::string State = ".local/demo/agent";
  bool Resume = false;
};

// Either the options to run with, or how the process ends at once: the exit
// status and the text for standard error (a problem line and the usage text,
// or the usage text alone when it was asked for).
struct parsedCommandLine {
  std::optional<options> Options;
  int ExitStatus = 0;
  std::string Output;
};

// args are the arguments after the program name; programName heads the usage text.
parsedCommandLine parseOptions(std::string_view programName, const std::vector<std::string>& args);

std::string usageText(std::string_view programName);

}  // namespace kestrel
