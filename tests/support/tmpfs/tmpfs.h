// A small tmpfs mounted on a fresh temporary directory, for the tests of
// what happens when the disk is full; unmounted and removed with the
// object.  Needs root (the tests run as root).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace drovantis::testsupport {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(size_t bytes) {
    char tmpl[] = "/tmp/dvt-tmpfs-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const std::string opts = fmt::format("size={},mode=0700", bytes);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Path() const { return dir_; }

  // Fill writes <dir>/filler until the file system has no room left;
  // false when it never filled.
  bool Fill() const {
    const std::string path = dir_ + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char block[4096] = {};
    bool full = false;
    for (int i = 0; i < (1 << 20) && !full; ++i) {
      if (::write(fd, block, sizeof block) < 0) full = errno == ENOSPC;
    }
    // Fill the last partial block too, byte by byte.
    while (full && ::write(fd, block, 1) == 1) {}
    ::close(fd);
    return full;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace drovantis::testsupport
