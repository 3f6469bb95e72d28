// Shared pieces of the hook tests: a private data directory, a log
// capture and an event recorder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/files.h"
#include "internal/logx/logx.h"

namespace drovantis::agent::testing {

// Collects log text and published events in memory and provides a temporary directory tree that
// goes away with its object. Each recorder guards its data with its own mutex, so other threads
// may write while a test reads. Log text is handed out as a copy and keeps growing, whereas taking
// the events empties the list. The event sink points back at its recorder, which must therefore
// outlive every copy of the sink.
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
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) n++;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct Event {
  std::string name;
  base::Json data;
};

class EventLog {
 public:
  Publisher Sink() {
    return [this](const std::string& name, const base::Json& data) {
      std::lock_guard<std::mutex> lk(mu_);
      events_.push_back({name, data});
    };
  }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lk(mu_);
    // Taking and emptying happen under one lock, so an event published meanwhile lands in this
    // batch or the next, never in both.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// DataDir is a fresh data directory with a clusters/ subdirectory.
class DataDir {
 public:
  DataDir() {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/dvt-hooks-XXXXXX";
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
    for (const auto& f : files) EXPECT_TRUE(base::WriteFile(Cluster(name) + "/" + f, "x", 0600));
  }

 private:
  std::string root_;
};

inline mode_t ModeOf(const std::string& p) {
  // Returns 0 when stat fails, which looks the same as a file with no permission bits. The mask
  // keeps the setuid, setgid and sticky bits too.
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace drovantis::agent::testing
