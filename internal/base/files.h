// File helpers with explicit modes, independent of the umask.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"

namespace drovantis::base {

// ReadFile gives the whole file; a missing file is an error of kind kNotFound.
Result<std::string> ReadFile(const std::string& path);
// WriteFileAtomic writes through a temporary file in the same directory
// (created O_EXCL with mode), fsyncs, and renames over path.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// WriteFile writes in place (O_TRUNC) and sets mode explicitly.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// ReadStateFile and WriteStateFile are for the agent's own state files:
// they never follow a symbolic link and touch regular files only, so that
// a link or a FIFO planted at the path is an error naming the path rather
// than a write elsewhere or a hang.  A missing file reads as an error of
// kind kNotFound; a file longer than max_bytes is an error too, read no
// further than one byte past the cap.  WriteStateFile creates the file
// with mode (less the umask), and truncates an existing one keeping its
// mode.
inline constexpr size_t kStateFileMax = size_t{1} << 20;
Result<std::string> ReadStateFile(const std::string& path, size_t max_bytes = kStateFileMax);
Status WriteStateFile(const std::string& path, std::string_view data, mode_t mode);
// MkdirAll creates path and its missing parents with mode (chmod'ed, so the
// umask does not narrow it); existing directories are left as they are.
Status MkdirAll(const std::string& path, mode_t mode);
bool FileExists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegular(const std::string& path);
// JoinPath joins with one slash.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace drovantis::base
