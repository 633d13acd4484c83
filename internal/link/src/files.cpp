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

Error SystemError(std::string_view op, const std::string& path) {
  return Error::fromCode(std::error_code(errno, std::generic_category()),
                         std::string(op) + " " + path);
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SystemError("open", path);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// The temporary file of one save: created fresh (never an existing file,
// never through a symbolic link planted under its name) and removed again
// unless the rename made it the target, so a failed save of the device key
// leaves no key bytes behind.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Error create() {
    // A stale file (or link) of an earlier failed save goes first.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      Error e = SystemError("remove", path_);
      path_.clear();  // not ours to remove again
      return e;
    }
    fd_ =
        UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) {
      Error e = SystemError("open", path_);
      path_.clear();  // someone else's file, or none
      return e;
    }
    return {};
  }

  Error write(std::string_view bytes) {
    // The mode given to open is narrowed by the file-creation mask only;
    // set it exactly anyway, as the key's privacy must not depend on it.
    if (::fchmod(fd_.get(), 0600) != 0) return SystemError("chmod", path_);
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return SystemError("write", path_);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The content must be durable before the rename makes it the file: after
    // a power cut the device must not come back with an empty identity.
    if (::fsync(fd_.get()) != 0) return SystemError("sync", path_);
    if (fd_.close() != 0) return SystemError("close", path_);
    return {};
  }

  Error renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return SystemError("rename", path_);
    path_.clear();
    return {};
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace

Error save(const std::string& path, std::string_view bytes) {
  TemporaryFile tmp(path + ".tmp");
  if (auto e = tmp.create()) return e;
  if (auto e = tmp.write(bytes)) return e;
  if (auto e = tmp.renameTo(path)) return e;
  // And the rename itself must survive, which takes a flush of the directory.
  UniqueFd dir(::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

Error RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError("remove", path);
  return {};
}

Result<bool> FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return SystemError("stat", path);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Error MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return SystemError("mkdir", dir);
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (auto slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto err = MakeDirectories(trimmed.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (!isDirectory(dir)) {
      errno = err;
      return SystemError("mkdir", dir);
    }
  }
  return {};
}

}  // namespace kestrel::link
