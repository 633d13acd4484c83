// The file operations of the agent and its tools: one owned descriptor type,
// whole-file reads, the atomic write every file of the agent goes through,
// and the few tests and removals around them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "link/error.hpp"
#include "link/json_record.hpp"

namespace kestrel::link {

// An open file descriptor, closed when its owner ends.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now and reports the result; the descriptor is gone either way.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// The error of a failed system call on path, from errno: "op path: reason".
Error SystemError(std::string_view op, const std::string& path);

// Reads a whole file; the file system's error is returned unchanged.
Result<std::string> ReadFile(const std::string& path);

// Writes bytes to path atomically: the whole content goes to path + ".tmp"
// (mode 0600), is flushed to stable storage and renamed over path, and the
// directory is flushed, so a reader or a power cut sees either the old
// complete file or the new one. The temporary file is always made anew (a
// stale one is removed first, and a symbolic link under its name is never
// followed) and is removed again on every failure.
Error save(const std::string& path, std::string_view bytes);

// The compact JSON encoding of record, through save.
template <class T>
Error saveJSON(const std::string& path, const T& record) {
  return save(path, EncodeJSON(record));
}

// Removes a file; a missing file is not an error.
Error RemoveIfExists(const std::string& path);

// Whether path exists: true, false, or an error when it cannot be examined.
Result<bool> FileExists(const std::string& path);

// dir joined with name by the path separator.
std::string JoinPath(const std::string& dir, std::string_view name);

// Creates dir and any missing parents with mode (less the process's
// file-creation mask); an existing directory is fine.
Error MakeDirectories(const std::string& dir, mode_t mode);

}  // namespace kestrel::link
