/*
 * Draws an elapsed-time line from a second thread while the owner waits for its request. The
 * threads share a stop flag under a mutex; setting it wakes the drawing loop, which wipes its line
 * before the join returns. A null stream starts no thread.
 */
#include "cmd/drovantis/admin/progress.h"

#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "cmd/drovantis/render/out.h"

namespace drovantis::client::admin {

Progress::Progress(std::ostream* term, std::string label, int64_t expectS, std::chrono::milliseconds first,
                   std::chrono::milliseconds every)
    : term_(term), label_(std::move(label)), expectS_(expectS), first_(first), every_(every) {
  if (term_) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() { Stop(); }

void Progress::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Progress::run() {
  auto start = std::chrono::steady_clock::now();
  bool drawn = false;
  std::unique_lock lk(mu_);
  auto wait = first_;
  // False comes back only on a timeout with stop_ unset, so a stop ends the wait at once, even one
  // made before the loop began.
  while (!cv_.wait_for(lk, wait, [this] { return stop_; })) {
    auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    *term_ << fmt::format("\r{}: {} с из ≈{} с", label_, spent.count(), expectS_) << std::flush;
    drawn = true;
    wait = every_;
  }
  if (drawn) *term_ << "\r\033[K" << std::flush;
}

std::ostream* progressTerminal(bool json) {
  if (json || &render::out() != &std::cout || !::isatty(STDOUT_FILENO)) return nullptr;
  return &std::cout;
}

}  // namespace drovantis::client::admin
