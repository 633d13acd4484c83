// Creation of the state directory tree and its mode.
#include "kestrel/state_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace kestrel {
namespace {

constexpr mode_t stateDirMode = 0700;

link::Error sysError(int err, std::string_view op, const std::string& path) {
  return link::Error::fromCode(std::error_code(err, std::generic_category()),
                               std::string(op) + " " + path);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

link::Error makeDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError(ENOTDIR, "mkdir", path);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (auto slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto err = makeDirectories(trimmed.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), stateDirMode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (!isDirectory(path)) return sysError(err, "mkdir", path);
  }
  return {};
}

}  // namespace

link::Error prepareStateDir(const std::string& dir) {
  if (auto err = makeDirectories(dir)) return err;
  if (::chmod(dir.c_str(), stateDirMode) != 0) return sysError(errno, "chmod", dir);
  return {};
}

}  // namespace kestrel
