// The process-wide logger: standard error, no prefix and no levels. Each line
// is "YYYY/MM/DD HH:MM:SS message" in local time, written whole with one call
// under one lock, so lines of different tasks never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestrel::link {

// Writes one line; a message that already ends with a line feed gets no second one.
void LogLine(std::string_view message);

// Text from the cloud as it may appear in a log line: every byte of a
// character that would not show (utf8::Printable: the controls, the spaces
// other than U+0020, the invisible and bidirectional format characters) and
// every byte that is not valid UTF-8 is shown as \xHH, so a peer can neither
// forge lines, send terminal escapes nor reorder or hide part of a line;
// everything else stays byte for byte.
std::string EscapeForLog(std::string_view text);

// The line logLine would write at this moment, without writing it.
std::string FormatLogLine(std::string_view message);

// Replaces where whole lines go (standard error by default); for tests that
// read the log. An empty function restores standard error.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace kestrel::link
