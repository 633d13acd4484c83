// The command line, arguments split at NUL bytes: the parse ends in one of
// the three ways it may, and options it accepts are given back whole by the
// command line that spells them out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/options.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrel;
  using fuzz::check;
  constexpr std::string_view program = "./kestrel";
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // from may equal the size, so a trailing NUL yields a last empty argument: "a" and a NUL give
  // "a" and "". Empty text gives no arguments at all, not one empty one.
  for (std::size_t from = 0; from <= text.size() && !text.empty();) {
    auto nul = text.find('\0', from);
    if (nul == std::string_view::npos) nul = text.size();
    args.emplace_back(text.substr(from, nul - from));
    from = nul + 1;
  }

  auto parsed = parseOptions(program, args);
  const std::string usage = usageText(program);
  if (!parsed.Options) {
    check(parsed.ExitStatus == 0 || parsed.ExitStatus == 2, "status 0 or 2 without options");
    // The size is tested first because the subtraction after it would wrap round for an output
    // shorter than the usage text.
    check(parsed.Output.size() >= usage.size() &&
              parsed.Output.compare(parsed.Output.size() - usage.size(), usage.size(), usage) == 0,
          "the usage text ends the output");
    if (parsed.ExitStatus == 0) check(parsed.Output == usage, "help prints the usage text alone");
    return 0;
  }
  check(parsed.ExitStatus == 0 && parsed.Output.empty(), "accepted options print nothing");

  const options& got = *parsed.Options;
  // Mixes the spellings on purpose: a value after "=", a value as its own argument, one dash and
  // two, and a flag with and without a value. Resume is spelled out even when false.
  std::vector<std::string> spelled{"-config=" + got.Config, "--state", got.State,
                                   got.Resume ? "-resume" : "-resume=false"};
  auto again = parseOptions(program, spelled);
  check(again.Options.has_value(), "spelled-out options parse");
  check(again.Options->Config == got.Config && again.Options->State == got.State &&
            again.Options->Resume == got.Resume,
        "spelled-out options give the same options");
  return 0;
}
