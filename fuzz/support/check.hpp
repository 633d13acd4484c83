// The fuzz targets' oracle: a broken property ends the run with a message
// libFuzzer (or the replay) reports as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace kestrel::fuzz {

inline void check(bool holds, const char* property,
                  std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%u: property broken: %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), property);
  std::abort();
}

}  // namespace kestrel::fuzz
