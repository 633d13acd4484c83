// A hand-written parser for the agent's single-dash command line. No option
// library on our stack reproduces its exact rules (one or two dashes, text
// values taken from the next argument whatever they look like, a boolean that
// never takes the next argument, the stop at the first positional argument),
// nor its error lines and usage text byte for byte, which scripts may match.
#include "kestrel/options.hpp"

#include <array>
#include <cstdint>

#include "link/utf8.hpp"

namespace kestrel {
namespace {

enum class optionKind { text, boolean };

struct declaredOption {
  std::string_view name;
  optionKind kind;
  std::string_view usage;
  std::string_view defaultText;               // shown in the usage text of text options
  std::string options::*textField = nullptr;  // where a text option's value goes
};

// In alphabetical order, which is the order of the usage text.
constexpr std::array<declaredOption, 3> declaredOptions{{
    {"config", optionKind::text, "Protected provisioning file", ".local/demo/agent.json",
     &options::Config},
    {"resume", optionKind::boolean, "Resume after administrator enable or reprovisioning", ""},
    {"state", optionKind::text, "Protected identity directory", ".local/demo/agent",
     &options::State},
}};

const declaredOption* findOption(std::string_view name) {
  for (const auto& opt : declaredOptions) {
    if (opt.name == name) return &opt;
  }
  return nullptr;
}

std::optional<bool> parseBoolean(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return false;
  return std::nullopt;
}

void appendHexByte(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out.append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(hex[(value >> shift) & 0xF]);
}

// The value in double quotes, with escapes for quotes, backslashes, bytes
// that are not UTF-8 and characters that would not show (the rule the log
// shares, link::utf8::Printable).
std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, n] = link::utf8::DecodeAt(s, 0);
    if (n == 0) {
      appendHexByte(out, "\\x", static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (link::utf8::Printable(r)) {
      out.append(s.substr(0, n));
    } else if (r == '\a') {
      out.append("\\a");
    } else if (r == '\b') {
      out.append("\\b");
    } else if (r == '\f') {
      out.append("\\f");
    } else if (r == '\n') {
      out.append("\\n");
    } else if (r == '\r') {
      out.append("\\r");
    } else if (r == '\t') {
      out.append("\\t");
    } else if (r == '\v') {
      out.append("\\v");
    } else if (r < 0x20 || r == 0x7F) {
      appendHexByte(out, "\\x", r, 2);
    } else if (r < 0x10000) {
      appendHexByte(out, "\\u", r, 4);
    } else {
      appendHexByte(out, "\\U", r, 8);
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

parsedCommandLine failure(std::string_view programName, std::string line) {
  line.push_back('\n');
  line += usageText(programName);
  return parsedCommandLine{std::nullopt, 2, std::move(line)};
}

}  // namespace

std::string usageText(std::string_view programName) {
  std::string out = "Usage of ";
  out.append(programName);
  out.append(":\n");
  for (const auto& opt : declaredOptions) {
    out.append("  -");
    out.append(opt.name);
    if (opt.kind == optionKind::text) out.append(" string");
    out.append("\n    \t");
    out.append(opt.usage);
    if (opt.kind == optionKind::text) {
      out.append(" (default ");
      out.append(quote(opt.defaultText));
      out.push_back(')');
    }
    out.push_back('\n');
  }
  return out;
}

parsedCommandLine parseOptions(std::string_view programName, const std::vector<std::string>& args) {
  options result;
  for (std::size_t i = 0; i < args.size();) {
    std::string_view arg = args[i];
    // A lone dash, an empty argument and anything not starting with a dash are positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(programName, "bad flag syntax: " + std::string(arg));
    }
    ++i;

    std::optional<std::string_view> value;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const declaredOption* opt = findOption(name);
    if (opt == nullptr) {
      if (name == "h" || name == "help")
        return parsedCommandLine{std::nullopt, 0, usageText(programName)};
      return failure(programName, "flag provided but not defined: -" + std::string(name));
    }

    if (opt->kind == optionKind::boolean) {
      bool on = true;
      if (value) {
        auto parsed = parseBoolean(*value);
        if (!parsed) {
          return failure(programName, "invalid boolean value " + quote(*value) + " for -" +
                                          std::string(name) + ": parse error");
        }
        on = *parsed;
      }
      result.Resume = on;
      continue;
    }

    if (!value) {
      if (i == args.size())
        return failure(programName, "flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    result.*(opt->textField) = std::string(*value);
  }
  return parsedCommandLine{result, 0, {}};
}

}  // namespace kestrel
