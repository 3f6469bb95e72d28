// Destinations of log lines: a file descriptor and the size-capped
// rotating file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace drovantis::logx {

// Writer takes whole lines; Write gives the count written or the error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};

// FdWriter writes to a descriptor it does not own (standard output or error).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
};

std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

// RotatingWriter appends to path and, before a write that would take the
// file past its limit, shifts path -> path.1 -> ... -> path.<keep> and
// starts a fresh path.  Writes and rotations are serialised, so a line is
// never split across files.
class RotatingWriter : public Writer {
 public:
  ~RotatingWriter() override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Status Close();

  const std::string& path() const { return path_; }
  int64_t max() const { return max_; }
  int keep() const { return keep_; }

 private:
  friend base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(const std::string&, int64_t, int);
  RotatingWriter(std::string path, int64_t max, int keep) : path_(std::move(path)), max_(max), keep_(keep) {}
  base::Status OpenLocked();
  base::Status RotateLocked();

  std::mutex mu_;
  std::string path_;
  int64_t max_;
  int keep_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// NewRotatingWriter creates the parent directories (0755), opens path for
// appending (0644 when created) and takes its size.  maxMB <= 0 means
// 5 MiB, keep <= 0 means 2.
base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(const std::string& path, int64_t maxMB, int keep);

}  // namespace drovantis::logx
