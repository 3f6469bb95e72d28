// Wall time of whole client commands against an agent socket, beside the
// time of socat sending the same request line, measured in the same run.
//   bench_client [runs]   (50 by default)
// The socket is served by the fake agent with canned answers, so the
// figures are the client's own cost: start-up, one connection, rendering.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* envp[] = {const_cast<char*>("PATH=/usr/local/bin:/usr/bin:/bin"), const_cast<char*>("TZ=UTC"), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int waitFor(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Stats {
  double min = 0, median = 0;
  bool ok = true;
};

Stats measure(const std::vector<std::string>& argv, const std::string& in, const std::string& out, int runs) {
  std::vector<double> ms;
  Stats s;
  for (int i = 0; i < runs; i++) {
    auto t0 = Clock::now();
    pid_t pid = spawn(argv, in, out);
    if (pid < 0 || waitFor(pid) != 0) s.ok = false;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  s.min = ms.front();
  s.median = ms[ms.size() / 2];
  return s;
}

void row(const char* name, const Stats& s, const Stats* ref) {
  std::printf("%-34s min %6.2f ms  median %6.2f ms", name, s.min, s.median);
  if (ref) std::printf("  (%.2fx socat)", s.median / ref->median);
  if (!s.ok) std::printf("  [a run failed]");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  char tmpl[] = "/tmp/dvt-bench-client-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string sock = dir + "/agent.sock", script = dir + "/script.json", req = dir + "/req.json",
              out = dir + "/out";
  {
    std::string nodes = "[";
    for (int i = 0; i < 20; i++) {
      if (i) nodes += ",";
      nodes += "{\"name\":\"node-" + std::to_string(i) + "\",\"role\":\"spoke\",\"iface\":\"drovantis0\","
               "\"wg_addr\":\"10.77.0." + std::to_string(i + 2) + "\",\"endpoint\":\"198.51.100." +
               std::to_string(i + 1) + ":51820\",\"enabled\":true,\"last_seen\":1700000000}";
    }
    nodes += "]";
    std::ofstream(script) << "[{\"method\":\"status\",\"result\":{\"clusters\":[{\"name\":\"prod\",\"default\":true,"
                             "\"enabled\":true,\"connected\":true,\"hubs\":[{\"name\":\"hub1\",\"role\":\"hub\","
                             "\"control_ep\":\"203.0.113.1:7443\",\"dataplane_ep\":\"203.0.113.1:51820\","
                             "\"master\":true}]}],\"default\":\"prod\"}},"
                             "{\"method\":\"list_clusters\",\"result\":{\"clusters\":[\"prod\"],\"default\":\"prod\"}},"
                             "{\"method\":\"forward_admin\",\"result\":{\"result\":{\"nodes\":"
                          << nodes << "}}}]";
    std::ofstream(req) << "{\"id\":1,\"method\":\"status\",\"params\":{}}\n";
  }
  pid_t agent = spawn({DROVANTIS_FAKE_AGENT_BINARY, "--socket", sock, "--script", script}, "/dev/null", "/dev/null");
  for (int i = 0; i < 1000 && access(sock.c_str(), F_OK) != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string client = DROVANTIS_CLIENT_BINARY;
  bool haveSocat = access("/usr/bin/socat", X_OK) == 0;
  Stats socat;
  if (haveSocat) socat = measure({"socat", "-t5", "-", "UNIX-CONNECT:" + sock}, req, out, runs);
  Stats status = measure({client, "--socket", sock, "show", "brief", "--json"}, "/dev/null", out, runs);
  Stats table = measure({client, "--socket", sock, "show", "nodes"}, "/dev/null", out, runs);
  std::printf("client commands, %d runs each (goal: median <= 10 ms, <= 2x socat)\n", runs);
  if (haveSocat) row("socat, the same status request", socat, nullptr);
  row("drovantis show brief --json", status, haveSocat ? &socat : nullptr);
  row("drovantis show nodes (20 rows)", table, haveSocat ? &socat : nullptr);
  kill(agent, SIGTERM);
  waitFor(agent);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
