// probe: one end of a speed test for the benchmark script.
//   probe serve [PORT]                     responder taking any arrival, until SIGTERM
//   probe run ADDR DIR SIZE RATE SECONDS   one test; prints its answer map with
//                                          the process CPU seconds it took (cpu_s)
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/json.h"
#include "internal/speedtest/speedtest.h"

using namespace drovantis;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

int serve(int port) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  speedtest::Server srv(port, [](const speedtest::Arrival&) { return true; });
  if (auto st = srv.Listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([c = ctx, &srv] { srv.Run(c); });
  int sig = 0;
  sigwait(&set, &sig);
  cancel();
  t.join();
  return 0;
}

int run(char** argv) {
  speedtest::Options o;
  o.Addr = argv[0];
  o.Direction = argv[1];
  o.Size = std::atoi(argv[2]);
  o.RateBps = std::strtoull(argv[3], nullptr, 10);
  o.Duration = std::chrono::milliseconds(int64_t(std::atof(argv[4]) * 1000));
  double cpu0 = cpuSeconds();
  auto r = speedtest::Run(base::Context::Background(), o);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  auto m = speedtest::ToMap(*r);
  m["cpu_s"] = cpuSeconds() - cpu0;
  std::printf("%s\n", base::EncodeJSON(m).value_or("{}").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve") return serve(argc > 2 ? std::atoi(argv[2]) : speedtest::Port);
  if (cmd == "run" && argc == 7) return run(argv + 2);
  std::fprintf(stderr, "usage: probe serve [PORT] | probe run ADDR DIR SIZE RATE SECONDS\n");
  return 2;
}
