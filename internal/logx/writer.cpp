/*
 * Writes log bytes to a file descriptor or to a file that is rotated by size.
 * RotatingWriter::Write holds mu_ while it opens the file if needed, rotates if the data would
 * pass the limit, and writes, so calls on one writer do not mix their lines. Methods ending in
 * Locked expect mu_ to be held. fd_ is -1 while no file is open, and size_ starts from the length
 * the file has when opened.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "internal/base/files.h"
#include "internal/logx/writer.h"

namespace drovantis::logx {
namespace {

constexpr int64_t kMiB = 1048576;

base::Error PathError(std::string_view op, const std::string& path, int err) {
  return base::ErrnoError(fmt::format("{} {}", op, path), err);
}

base::Result<size_t> WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  // write may take only part of the data or stop with EINTR on a signal, so the loop carries on
  // from done.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// MakeParents creates the directories above path with 0755, whatever the
// umask says; existing ones are left alone.
base::Status MakeParents(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string dir = path.substr(0, slash);
  if (dir == ".") return {};
  return base::MkdirAll(dir, 0755);
}

}  // namespace

base::Result<size_t> FdWriter::Write(std::string_view data) { return WriteAll(fd_, data); }

std::shared_ptr<Writer> Stdout() {
  // Never destroyed, so a log call during static destruction still finds its writer.
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDOUT_FILENO));
  return *w;
}

std::shared_ptr<Writer> Stderr() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO));
  return *w;
}

base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(const std::string& path, int64_t maxMB, int keep) {
  if (auto st = MakeParents(path); !st) return base::Fail(st.error());
  int64_t max = 5 * kMiB;
  if (maxMB > 0) {
    // Saturates rather than overflows: above 8796093022207 MiB the product would not fit in
    // int64_t.
    max = maxMB > std::numeric_limits<int64_t>::max() / kMiB ? std::numeric_limits<int64_t>::max() : maxMB * kMiB;
  }
  std::shared_ptr<RotatingWriter> w(new RotatingWriter(path, max, keep > 0 ? keep : 2));
  std::lock_guard lock(w->mu_);
  if (auto st = w->OpenLocked(); !st) return base::Fail(st.error());
  return w;
}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status RotatingWriter::OpenLocked() {
  // O_EXCL first, so that only a file we create gets its mode forced past
  // the umask; an existing file keeps whatever mode it was given.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::fchmod(fd, 0644);
  } else if (errno == EEXIST) {
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  if (fd < 0) return base::Fail(PathError("open", path_, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return base::Fail(PathError("stat", path_, err));
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

base::Status RotatingWriter::RotateLocked() {
  if (fd_ >= 0) {
    int fd = fd_;
    // Cleared before close, so that after a failure the next Write reopens the file instead of
    // using a closed descriptor.
    fd_ = -1;
    if (::close(fd) != 0) return base::Fail(PathError("close", path_, errno));
  }
  // Goes from the oldest down, so no file is replaced before it has moved. With keep_ at 2, path.2
  // is deleted, path.1 becomes path.2, and path becomes path.1.
  for (int i = keep_; i >= 1; --i) {
    std::string to = fmt::format("{}.{}", path_, i);
    std::string from = i == 1 ? path_ : fmt::format("{}.{}", path_, i - 1);
    ::unlink(to.c_str());
    ::rename(from.c_str(), to.c_str());
  }
  return OpenLocked();
}

base::Result<size_t> RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto st = OpenLocked(); !st) return base::Fail(st.error());
  }
  // Subtracting from max_ avoids an overflow in adding to size_. With a limit of 5242880 and a
  // 100-byte line, rotation starts once size_ exceeds 5242780.
  if (size_ > max_ - static_cast<int64_t>(data.size())) {
    if (auto st = RotateLocked(); !st) return base::Fail(st.error());
  }
  auto n = WriteAll(fd_, data);
  if (n) size_ += static_cast<int64_t>(*n);
  return n;
}

// Closing is not final: a later Write opens the file again.
base::Status RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(PathError("close", path_, errno));
  return {};
}

}  // namespace drovantis::logx
