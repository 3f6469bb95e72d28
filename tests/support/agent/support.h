// What the agent's in-process tests share: a private data directory with
// profile directories in it, a log capture and a file's mode bits.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/profile/identity_files.h"
#include "internal/base/files.h"
#include "internal/logx/logx.h"

namespace drovantis::agent::testing {

class LogCapture : public logx::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lk(mu_);
    text_.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }
  size_t Count(const std::string& needle) {
    std::string t = Text();
    size_t n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) n++;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// CaptureLogs sends the process log, at level and above, into a fresh
// capture.
inline std::shared_ptr<LogCapture> CaptureLogs(const std::string& level) {
  auto c = std::make_shared<LogCapture>();
  logx::Init(logx::Options{level, false, c});
  return c;
}

// DataDir is a fresh data directory with a clusters/ subdirectory, removed
// with the object.
class DataDir {
 public:
  DataDir() {
    char tmpl[] = "/tmp/dvt-data-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(Clusters());
  }
  ~DataDir() { std::filesystem::remove_all(root_); }
  std::string Root() const { return root_; }
  std::string Path() const { return root_ + "/data"; }
  std::string Clusters() const { return Path() + "/clusters"; }
  std::string Cluster(const std::string& name) const { return Clusters() + "/" + name; }

  // MakeCluster creates clusters/<name> holding the named files.
  void MakeCluster(const std::string& name, const std::vector<std::string>& files) const {
    std::filesystem::create_directories(Cluster(name));
    for (const auto& f : files) Write(name, f, "x");
  }
  // Complete writes a profile directory as enrolment leaves it.
  void Complete(const std::string& name, const std::string& iface = "drovantis0") const {
    std::filesystem::create_directories(Cluster(name));
    Write(name, "server.addr", "127.0.0.1:7443");
    Write(name, "node.name", "n-" + name);
    auto id = LoadOrCreateIdentity(Cluster(name) + "/identity");
    EXPECT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(CreateWGKeyFile(Cluster(name), "wg.key"));
    Write(name, "iface", iface);
  }
  void Write(const std::string& name, const std::string& file, const std::string& data) const {
    EXPECT_TRUE(base::WriteFile(Cluster(name) + "/" + file, data, 0600)) << file;
  }

 private:
  std::string root_;
};

// ReadAll is the file's text, or "<missing>" when it cannot be read.
inline std::string ReadAll(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

inline mode_t ModeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace drovantis::agent::testing
