// A private directory for the files a fuzz target hands to code that reads
// paths, made once per process and removed at exit.
#pragma once

#include <string>

namespace kestrel::fuzz {

// The directory's path; the first call makes it.
const std::string& scratchDir();

}  // namespace kestrel::fuzz
