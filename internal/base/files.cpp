/*
 * Reads and writes whole files over plain POSIX calls and builds paths for them. The state-file
 * pair opens through openState, which vets the descriptor before a byte is read or cut.
 * WriteFileAtomic instead fills a temporary sibling and renames it over the target, so readers see
 * either the old content or the new. On success openState hands its descriptor to the caller, who
 * must close it.
 */
#include "internal/base/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace drovantis::base {
namespace {

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop drops what was taken and offers the rest;
    // an interrupted call is simply repeated.
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// A rename is sure to survive a crash only once its directory is synced too. This is best effort:
// the new file is already in place, so failures are not reported.
void SyncDir(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The process id sets processes apart, the counter sets calls within one process apart.
std::string TempName(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}.tmp-{}-{}", path, getpid(), counter.fetch_add(1));
}

// openState opens path without following a link or blocking on a FIFO,
// and keeps the descriptor only for a regular file.
Result<int> openState(const std::string& path, int flags, mode_t mode) {
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    const int e = errno;
    // A link gives ELOOP, a FIFO without a reader ENXIO and a directory
    // EISDIR when opened for writing.
    if (e == ELOOP || e == ENXIO || e == EISDIR) return Failf("open {}: не обычный файл", path);
    return Fail(ErrnoError("open " + path, e));
  }
  // The check is made on the open descriptor, not the path, so swapping the path afterwards cannot
  // change which file is used.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Failf("open {}: не обычный файл", path);
  }
  return fd;
}

// readCapped reads at most max_bytes + 1 bytes, so that a file which is
// still growing cannot make the caller read without end.
Result<std::string> readCapped(int fd, const std::string& path, size_t max_bytes) {
  std::string data;
  char buf[65536];
  while (true) {
    // With a cap of 10 and 10 bytes held, this asks for one more: end of file then means the file
    // fits, and a byte means it is too long.
    const size_t want = std::min(sizeof buf, max_bytes + 1 - data.size());
    const ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > max_bytes) return Failf("read {}: файл больше {} байт", path, max_bytes);
  }
}

}  // namespace

Result<std::string> ReadStateFile(const std::string& path, size_t max_bytes) {
  auto fd = openState(path, O_RDONLY, 0);
  if (!fd) return Fail(fd.error());
  auto data = readCapped(*fd, path, max_bytes);
  close(*fd);
  return data;
}

Status WriteStateFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_TRUNC is left out so that nothing is cut before openState has found a regular file;
  // ftruncate does it afterwards.
  auto fd = openState(path, O_WRONLY | O_CREAT, mode);
  if (!fd) return Fail(fd.error());
  Status s = Ok();
  if (ftruncate(*fd, 0) != 0) s = Fail(ErrnoError("truncate " + path, errno));
  if (s) s = WriteAll(*fd, data, path);
  if (close(*fd) != 0 && s) s = Fail(ErrnoError("close " + path, errno));
  return s;
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read error is saved first.
      const int e = errno;
      close(fd);
      return Fail(ErrnoError("read " + path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name already in use, perhaps left by an earlier process with the same id; the
  // next counter value is then tried.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = TempName(path);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(ErrnoError("open " + tmp, errno));
  }
  if (fd < 0) return Fail(ErrnoError("open " + tmp, EEXIST));
  auto fail = [&](Error e) -> Status {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The umask narrowed the mode given to open; set it exactly.
  if (fchmod(fd, mode) != 0) return fail(ErrnoError("chmod " + tmp, errno));
  if (auto s = WriteAll(fd, data, tmp); !s) return fail(s.error());
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (fsync(fd) != 0) return fail(ErrnoError("sync " + tmp, errno));
  const int closed = close(fd);
  // Marks the descriptor as closed so that fail does not close it again, when its number might
  // already belong to another file.
  fd = -1;
  if (closed != 0) return fail(ErrnoError("close " + tmp, errno));
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail(ErrnoError("rename " + tmp + " " + path, errno));
  SyncDir(DirOf(path));
  return Ok();
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  Status s = Ok();
  if (fchmod(fd, mode) != 0) s = Fail(ErrnoError("chmod " + path, errno));
  if (s) s = WriteAll(fd, data, path);
  if (close(fd) != 0 && s) s = Fail(ErrnoError("close " + path, errno));
  return s;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(ErrnoError("mkdir ", ENOENT));
  if (IsDir(path)) return Ok();
  // Grows the path one component at a time: "/a//b" is tried as "/a", then "/a/b"; a relative path
  // starts empty.
  std::string sofar = path[0] == '/' ? "/" : "";
  size_t pos = 0;
  while (pos < path.size()) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    if (pos >= path.size()) break;
    const size_t end = std::min(path.find('/', pos), path.size());
    if (!sofar.empty() && sofar.back() != '/') sofar += '/';
    sofar.append(path, pos, end - pos);
    pos = end;
    struct stat st {};
    if (stat(sofar.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir " + sofar, ENOTDIR));
      continue;
    }
    if (mkdir(sofar.c_str(), mode) != 0) {
      // Another process may create the directory between stat and mkdir; that counts as success.
      if (errno == EEXIST && IsDir(sofar)) continue;
      return Fail(ErrnoError("mkdir " + sofar, errno));
    }
    // The umask narrowed the mode given to mkdir; set it exactly.
    if (chmod(sofar.c_str(), mode) != 0) return Fail(ErrnoError("chmod " + sofar, errno));
  }
  return Ok();
}

// stat follows links, so a dangling link counts as absent, as does a path that cannot be examined.
bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// If one side is empty, the other is returned unchanged. Otherwise slashes at the seam collapse to
// one: "a/" and "/b" give "a/b", and a root "/" is kept, giving "/b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

}  // namespace drovantis::base
