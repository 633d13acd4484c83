// The one way the agent writes a file: the whole content to the path with
// ".tmp" appended, mode 0600, flushed to stable storage, then renamed over the
// path, and the directory flushed, so a reader or a power cut sees either the
// old complete file or the new one.
#pragma once

#include <string>
#include <string_view>

#include "link/error.hpp"
#include "link/records.hpp"

namespace kestrel {

link::Error save(const std::string& path, std::string_view bytes);

template <class T>
link::Error saveJSON(const std::string& path, const T& record) {
  return save(path, link::encodeJSON(record));
}

// Reads a whole file.
link::Result<std::string> readFile(const std::string& path);

// Removes a file; a missing file is not an error.
link::Error removeIfExists(const std::string& path);

// Whether path exists: true, false, or an error when it cannot be examined.
link::Result<bool> fileExists(const std::string& path);

// dir joined with name by the path separator.
std::string joinPath(const std::string& dir, std::string_view name);

}  // namespace kestrel
