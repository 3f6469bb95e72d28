// A progress line for the requests that run for seconds (ping, the speed
// test): the agent answers only at the end, so the line shows the time
// spent against the time expected.  It is drawn only on a terminal and
// never under --json, so scripts and pipes see the answer alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace drovantis::client::admin {

// Progress draws from a thread of its own: first after `first`, then every
// `every`, until Stop wipes the line (a request done before `first` leaves
// nothing on the terminal).  term must outlive the object; nullptr draws
// nothing.  The command's thread only waits on its request meanwhile and
// prints nothing until Stop has returned.
class Progress {
 public:
  Progress(std::ostream* term, std::string label, int64_t expectS,
           std::chrono::milliseconds first = std::chrono::seconds(1),
           std::chrono::milliseconds every = std::chrono::seconds(1));
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Stop ends the drawing and wipes the line; later calls do nothing.
  void Stop();

 private:
  void run();

  std::ostream* term_;
  std::string label_;
  int64_t expectS_;
  std::chrono::milliseconds first_, every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// progressTerminal gives the writer to draw on: standard output when it is
// a terminal, it is the client's output writer and json is off; else
// nullptr.
std::ostream* progressTerminal(bool json);

}  // namespace drovantis::client::admin
