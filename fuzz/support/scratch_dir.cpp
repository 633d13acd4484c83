/*
 * Makes the process's temporary directory through a static object, whose destructor deletes the
 * whole tree at normal exit.
 */
#include "support/scratch_dir.hpp"

#include <cstdlib>
#include <filesystem>

#include "support/check.hpp"

namespace kestrel::fuzz {
namespace {

struct Scratch {
  std::string path;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    check(::mkdtemp(pattern.data()) != nullptr, "scratch directory made");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& scratchDir() {
  static const Scratch scratch;
  return scratch.path;
}

}  // namespace kestrel::fuzz
