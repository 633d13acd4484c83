// A preload library for the kill runs. A file write of the agent takes a few
// microseconds, so a kill at a random moment would almost never land inside
// one; this stretches every step of a write under one directory (create,
// sync, rename, remove) by a fixed pause and records each step, so kills
// spread over the writes and every kill can be placed afterwards.
//
// Set by the test in the agent's environment:
//   SLOW_WRITES_DIR    the directory whose files are slowed (the run's own)
//   SLOW_WRITES_TRACE  the file the steps are appended to, one line each
//   SLOW_WRITES_US     the pause in microseconds before and after each step
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct settings {
  std::string dir;
  int trace = -1;
  long pauseUs = 0;

  settings() {
    const char* d = std::getenv("SLOW_WRITES_DIR");
    const char* t = std::getenv("SLOW_WRITES_TRACE");
    const char* us = std::getenv("SLOW_WRITES_US");
    if (d != nullptr) dir = d;
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    if (us != nullptr) pauseUs = std::strtol(us, nullptr, 10);
    if (t != nullptr) {
      // Not through open: that is ours below.
      trace = static_cast<int>(
          ::syscall(SYS_openat, AT_FDCWD, t, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    }
  }
};

settings& config() {
  static settings s;
  return s;
}

// The path relative to the slowed directory; empty when it lies elsewhere.
std::string watched(const char* path) {
  if (path == nullptr || config().dir.empty()) return {};
  std::string p = path;
  if (!p.starts_with(config().dir)) return {};
  return p.substr(config().dir.size());
}

void record(const std::string& line) {
  if (config().trace < 0) return;
  std::string out = line + "\n";
  // One write per line: the kill leaves whole lines only.
  (void)::syscall(SYS_write, config().trace, out.data(), out.size());
}

void stretch() {
  if (config().pauseUs <= 0) return;
  timespec ts{config().pauseUs / 1000000, (config().pauseUs % 1000000) * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int openWatched(int fd, const char* path, int flags) {
  if (fd >= 0 && (flags & O_CREAT) != 0) {
    if (auto rel = watched(path); !rel.empty()) {
      int saved = errno;
      record("create " + rel);
      stretch();
      errno = saved;
    }
  }
  return fd;
}

std::string pathOf(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

using OpenFn = int (*)(const char*, int, ...);

// open and open64 alike: the real call (its mode passed on when the flags
// say there is one), then the trace.
int openThrough(OpenFn real, const char* path, int flags, va_list ap) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) mode = static_cast<mode_t>(va_arg(ap, int));
  return openWatched(real(path, flags, mode), path, flags);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static auto real = next<OpenFn>("open");
  va_list ap;
  va_start(ap, flags);
  int fd = openThrough(real, path, flags, ap);
  va_end(ap);
  return fd;
}

int open64(const char* path, int flags, ...) {
  static auto real = next<OpenFn>("open64");
  va_list ap;
  va_start(ap, flags);
  int fd = openThrough(real, path, flags, ap);
  va_end(ap);
  return fd;
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  struct stat st {};
  std::string rel;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) rel = watched(pathOf(fd).c_str());
  if (!rel.empty()) {
    record("sync " + rel);
    stretch();
  }
  return real(fd);
}

int rename(const char* from, const char* to) noexcept {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  std::string relFrom = watched(from), relTo = watched(to);
  if (relTo.empty()) return real(from, to);
  stretch();
  int rc = real(from, to);
  int saved = errno;
  if (rc == 0) record("rename " + relFrom + " " + relTo);
  stretch();
  errno = saved;
  return rc;
}

int unlink(const char* path) noexcept {
  static auto real = next<int (*)(const char*)>("unlink");
  std::string rel = watched(path);
  if (rel.empty()) return real(path);
  int rc = real(path);
  int saved = errno;
  if (rc == 0) {
    record("remove " + rel);
    stretch();
  }
  errno = saved;
  return rc;
}

}  // extern "C"
