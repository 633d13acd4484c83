// The fuzz targets' oracle: a broken property ends the run with a message
// libFuzzer (or the replay) reports as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kestrel::fuzz {

// The call's place comes from the builtins, which g++ and clang 14 both
// have; clang 14 cannot build libstdc++'s std::source_location.
inline void check(bool holds, const char* property, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, property);
  std::abort();
}

}  // namespace kestrel::fuzz
