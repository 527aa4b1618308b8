// The rule for keys that name a file below a folder ("2024/q1/report.txt"):
// what a retrieval may turn into folders and a file under the working
// directory without climbing out of it.
#pragma once

#include <cstddef>

namespace kuvo {

// The longest path and the longest component a stored path may have, as
// Linux allows them for a path and a file name.
inline constexpr size_t kLongestStoredPath = 4095;
inline constexpr size_t kLongestPathComponent = 255;

// Whether `path` (`size` bytes, no terminator) is one or more plain names
// (no NUL, not "." or "..") joined by single '/', with no '/' at either
// end, at most kLongestStoredPath bytes, each name at most
// kLongestPathComponent.
bool is_stored_path(const char *path, size_t size);

}  // namespace kuvo
