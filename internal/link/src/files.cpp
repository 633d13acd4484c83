// Whole-file reads, atomic writes and directory creation on POSIX calls.
#include "link/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrel::link {
namespace {

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1));
}

Error systemError(std::string_view op, const std::string& path) {
  return Error::fromCode(std::error_code(errno, std::generic_category()),
                         std::string(op) + " " + path);
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open", path);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Error save(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return systemError("open", tmp);
  // A stale temporary file may carry a wider mode; a private key must never inherit it.
  if (::fchmod(fd.get(), 0600) != 0) return systemError("chmod", tmp);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", tmp);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The content must be durable before the rename makes it the file: after a
  // power cut the device must not come back with an empty identity.
  if (::fsync(fd.get()) != 0) return systemError("sync", tmp);
  if (fd.close() != 0) return systemError("close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return systemError("rename", tmp);
  // And the rename itself must survive, which takes a flush of the directory.
  UniqueFd dir(::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

Error removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove", path);
  return {};
}

Result<bool> fileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return systemError("stat", path);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Error makeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return systemError("mkdir", dir);
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (auto slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto err = makeDirectories(trimmed.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (!isDirectory(dir)) {
      errno = err;
      return systemError("mkdir", dir);
    }
  }
  return {};
}

}  // namespace kestrel::link
