// Atomic file writes and the few other file operations the agent needs.
#include "kestrel/save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kestrel {
namespace {

link::Error sysError(std::string_view op, const std::string& path) {
  return link::Error::fromCode(std::error_code(errno, std::generic_category()),
                               std::string(op) + " " + path);
}

// Closes a descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

link::Error save(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  FileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return sysError("open", tmp);
  // A stale temporary file may carry a wider mode; a private key must never inherit it.
  if (::fchmod(fd.get(), 0600) != 0) return sysError("chmod", tmp);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", tmp);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The content must be durable before the rename makes it the file: after a
  // power cut the device must not come back with an empty identity.
  if (::fsync(fd.get()) != 0) return sysError("sync", tmp);
  if (::close(fd.release()) != 0) return sysError("close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename", tmp);
  // And the rename itself must survive, which takes a flush of the directory.
  FileDescriptor dir(::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

link::Result<std::string> readFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysError("open", path);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

link::Error removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path);
  return {};
}

link::Result<bool> fileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return sysError("stat", path);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace kestrel
