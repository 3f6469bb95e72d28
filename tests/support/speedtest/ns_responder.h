// A speed-test responder serving inside a test namespace from a thread of
// its own, for the tests that measure between namespaces.
#pragma once

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/speedtest/speedtest.h"
#include "tests/support/netns/netns.h"

namespace drovantis::testsupport {

class NsResponder {
 public:
  // The responder listens on the speed-test port inside ns with the
  // acceptance rule accept before the constructor returns; it throws when
  // it cannot.  It stops with the object.
  explicit NsResponder(const NetNs& ns, speedtest::AcceptFunc accept = speedtest::DefaultAccept) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([&ns, c = ctx, &ready, accept = std::move(accept)] {
      if (auto st = EnterNetNs(ns); !st) {
        ready.set_value(st.error().Message());
        return;
      }
      speedtest::Server srv(speedtest::Port, accept);
      auto st = srv.Listen();
      ready.set_value(st ? "" : st.error().Message());
      if (st) srv.Run(c);
    });
    std::string err = started.get();
    if (!err.empty()) {
      cancel_();
      thread_.join();
      throw std::runtime_error(err);
    }
  }
  ~NsResponder() {
    cancel_();
    thread_.join();
  }
  NsResponder(const NsResponder&) = delete;
  NsResponder& operator=(const NsResponder&) = delete;

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace drovantis::testsupport
