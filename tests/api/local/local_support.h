// Helpers for the local socket tests: a served LocalServer on a private
// path, a stub handler, and a line client.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "internal/api/local/lineio.h"
#include "internal/api/local/local_server.h"

namespace drovantis::api::testing {

// A directory of its own per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = fmt::format("/tmp/localsock-test-{}-{}", ::getpid(), n++);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }
  std::string Sub(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

class StubHandler : public LocalHandler {
 public:
  using Fn = std::function<base::Result<base::Json>(const RequestContext&, const std::string&, const base::Json&)>;
  explicit StubHandler(Fn fn) : fn_(std::move(fn)) {}
  base::Result<base::Json> Handle(const RequestContext& rc, const std::string& method,
                                  const base::Json& params) override {
    return fn_(rc, method, params);
  }

 private:
  Fn fn_;
};

// Serving runs Serve on a thread until Stop (or destruction).
class Serving {
 public:
  explicit Serving(LocalServer& srv) : srv_(srv) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] {
      result_ = srv_.Serve(ctx_);
      done_ = true;
    });
    // Ready once a connection is accepted.
    for (int i = 0; i < 2000; i++) {
      if (dialUnix(srv_.path)) break;
      if (done_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Serving() { (void)Stop(); }
  base::Status Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  base::ContextPtr Ctx() const { return ctx_; }

 private:
  LocalServer& srv_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Status result_;
  std::atomic<bool> done_{false};
};

class LineClient {
 public:
  explicit LineClient(const std::string& path) {
    auto c = dialUnix(path, std::chrono::seconds(5));
    if (c) conn_ = std::move(*c);
  }
  bool Ok() const { return conn_ != nullptr; }
  LineConn& Conn() { return *conn_; }
  void Send(std::string_view raw) { (void)conn_->WriteAll(raw); }
  // Line gives the next line, "<eof>" at the end of the stream (after any
  // unterminated rest), or "<error: ...>".
  std::string Line(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    conn_->SetReadDeadline(base::Clock::now() + wait);
    auto r = readLine(*conn_, buf_);
    if (!r) return "<error: " + r.error().Message() + ">";
    if (r->eof) return r->line.empty() ? "<eof>" : r->line + "<eof>";
    return r->line;
  }

 private:
  std::unique_ptr<LineConn> conn_;
  std::string buf_;
};

}  // namespace drovantis::api::testing
