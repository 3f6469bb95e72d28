// Wall time of the client beside the tools it is measured against, each
// pair run alternately in the same run so that both see the same load:
//   - start-up: drovantis --version beside ip -V (goal: median <= 1.5x);
//   - a real agent (root only; a node that joined no cluster): drovantis
//     show brief beside socat sending the same status request over the
//     same socket (goal: median <= 1.1x);
//   - the fake agent with canned answers: show brief --json and a table of
//     20 nodes beside socat (goal: median <= 2x).
//   bench_client [runs]   (50 by default)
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

// Starts argv[0] with stdin and stdout bound to the given files and returns its pid, or -1 if it
// could not be started. The child sees only the variables in env plus the PATH and TZ added here,
// nothing of the caller's own environment, so a command that needs HOME or the like must be given
// it.
pid_t spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
            std::vector<std::string> env = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  env.push_back("TZ=UTC");
  // Collected only once env has its last entry: a later push_back could move the strings and leave
  // these pointers dangling.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // On failure the content of pid is not to be relied on, so it is set back to -1, which once and
  // stop both test for.
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Reaps the child and gives its exit code; one ended by a signal yields -1, so callers can treat
// any nonzero value as failure.
int waitFor(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Stats {
  double min = 0, median = 0;
  bool ok = true;
};

// The input is a path, not an open descriptor: each spawn opens it anew, so every repetition reads
// the request from its start.
struct Run {
  std::vector<std::string> argv;
  std::string in = "/dev/null";
};

// The time runs from before the spawn until the child is reaped, so process creation, exec and
// exit are part of it. ok is only ever cleared, and a failed run still returns its time.
double once(const Run& r, const std::string& out, bool& ok) {
  auto t0 = Clock::now();
  pid_t pid = spawn(r.argv, r.in, out);
  if (pid < 0 || waitFor(pid) != 0) ok = false;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes a copy because it sorts. ms must not be empty. With an even count the upper of the two
// middle values is the median: for 50 runs that is ms[25], the 26th smallest.
Stats summary(std::vector<double> ms, bool ok) {
  std::sort(ms.begin(), ms.end());
  return Stats{ms.front(), ms[ms.size() / 2], ok};
}

// measure runs the commands in turn, runs times over, so that a change of
// load touches all of them alike; the first round warms the caches.
std::vector<Stats> measure(const std::vector<Run>& runs, const std::string& out, int n) {
  std::vector<std::vector<double>> ms(runs.size());
  std::vector<bool> ok(runs.size(), true);
  // Round -1 is the warm-up, so n = 50 starts each command 51 times and records 50; a failure in
  // the warm-up is dropped with its time.
  for (int i = -1; i < n; i++) {
    for (size_t k = 0; k < runs.size(); k++) {
      bool good = true;
      double t = once(runs[k], out, good);
      if (i < 0) continue;
      ms[k].push_back(t);
      ok[k] = ok[k] && good;
    }
  }
  std::vector<Stats> st;
  for (size_t k = 0; k < runs.size(); k++) st.push_back(summary(ms[k], ok[k]));
  return st;
}

void row(const char* name, const Stats& s) {
  std::printf("  %-36s min %6.2f ms  median %6.2f ms", name, s.min, s.median);
  if (!s.ok) std::printf("  [a run failed]");
  std::printf("\n");
}

// rowAgainst prints the figure beside its reference and its goal.
void rowAgainst(const char* name, const Stats& s, const char* refName, const Stats& ref, double goal) {
  // Medians are compared rather than minima or means, so a few slow outliers hardly move the
  // verdict.
  double ratio = s.median / ref.median;
  std::printf("  %-36s min %6.2f ms  median %6.2f ms  %.2fx %s (goal <= %.1fx: %s)", name, s.min, s.median, ratio,
              refName, goal, ratio <= goal ? "met" : "NOT met");
  if (!s.ok) std::printf("  [a run failed]");
  std::printf("\n");
}

// Polls for the socket's path every 5 ms, up to 2000 times, so it gives up after about 10 s.
bool waitForSocket(const std::string& sock) {
  for (int i = 0; i < 2000 && access(sock.c_str(), F_OK) != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return access(sock.c_str(), F_OK) == 0;
}

void stop(pid_t pid) {
  // Needed for a spawn that failed: kill with pid -1 would signal every process this one may
  // signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitFor(pid);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 and is raised to 1, since summary needs at least one time.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  char tmpl[] = "/tmp/dvt-bench-client-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string sock = dir + "/agent.sock", script = dir + "/script.json", req = dir + "/req.json", out = dir + "/out";
  {
    std::string nodes = "[";
    for (int i = 0; i < 20; i++) {
      if (i) nodes += ",";
      nodes += "{\"name\":\"node-" + std::to_string(i) +
               "\",\"role\":\"spoke\",\"iface\":\"drovantis0\","
               "\"wg_addr\":\"10.77.0." +
               std::to_string(i + 2) + "\",\"endpoint\":\"198.51.100." + std::to_string(i + 1) +
               ":51820\",\"enabled\":true,\"last_seen\":1700000000}";
    }
    nodes += "]";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before the fake agent is started with it.
    std::ofstream(script) << "[{\"method\":\"status\",\"result\":{\"clusters\":[{\"name\":\"prod\",\"default\":true,"
                             "\"enabled\":true,\"connected\":true,\"hubs\":[{\"name\":\"hub1\",\"role\":\"hub\","
                             "\"control_ep\":\"203.0.113.1:7443\",\"dataplane_ep\":\"203.0.113.1:51820\","
                             "\"master\":true}]}],\"default\":\"prod\"}},"
                             "{\"method\":\"list_clusters\",\"result\":{\"clusters\":[\"prod\"],\"default\":\"prod\"}},"
                             "{\"method\":\"forward_admin\",\"result\":{\"result\":{\"nodes\":"
                          << nodes << "}}}]";
    std::ofstream(req) << "{\"id\":1,\"method\":\"status\",\"params\":{}}\n";
  }
  std::string client = DROVANTIS_CLIENT_BINARY;
  bool haveSocat = access("/usr/bin/socat", X_OK) == 0;
  std::printf("client against its references, %d runs each, taken in turn\n", runs);

  std::printf("start-up\n");
  // Results come back in the order of the commands, so index 0 is the reference here and in the
  // calls below.
  auto start = measure({{{"ip", "-V"}}, {{client, "--version"}}}, out, runs);
  row("ip -V", start[0]);
  rowAgainst("drovantis --version", start[1], "ip -V", start[0], 1.5);

  std::string realSock = dir + "/real.sock";
  if (geteuid() != 0) {
    std::printf("real agent: skipped (needs root)\n");
  } else if (!haveSocat) {
    std::printf("real agent: skipped (no socat)\n");
  } else {
    // Opening the stream is what creates the file; nothing is written to it.
    std::ofstream(dir + "/empty.conf").flush();
    std::filesystem::create_directories(dir + "/home");
    pid_t real = spawn({DROVANTIS_AGENT_BINARY, "--data-dir", dir + "/data", "--socket", realSock}, "/dev/null",
                       dir + "/agent.out",
                       {"DROVANTIS_CONFIG=" + dir + "/empty.conf", "HOME=" + dir + "/home", "DROVANTIS_UFW=off"});
    if (real < 0 || !waitForSocket(realSock)) {
      std::printf("real agent: did not start (see its output in %s)\n", dir.c_str());
    } else {
      std::printf("real agent (no cluster joined), one status request over the same socket\n");
      // Only socat gets req as its input. Its -t5 keeps it waiting up to 5 s for the answer after
      // that input has ended, instead of leaving at once.
      auto st = measure(
          {{{"socat", "-t5", "-", "UNIX-CONNECT:" + realSock}, req}, {{client, "--socket", realSock, "show", "brief"}}},
          out, runs);
      row("socat", st[0]);
      rowAgainst("drovantis show brief", st[1], "socat", st[0], 1.1);
    }
    // Also reached when the agent did not start; stop ignores a pid of -1.
    stop(real);
  }

  pid_t agent = spawn({DROVANTIS_FAKE_AGENT_BINARY, "--socket", sock, "--script", script}, "/dev/null", "/dev/null");
  if (!waitForSocket(sock) || !haveSocat) {
    std::printf("fake agent: skipped (%s)\n", haveSocat ? "did not start" : "no socat");
  } else {
    std::printf("fake agent with canned answers\n");
    auto st = measure({{{"socat", "-t5", "-", "UNIX-CONNECT:" + sock}, req},
                       {{client, "--socket", sock, "show", "brief", "--json"}},
                       {{client, "--socket", sock, "show", "nodes"}}},
                      out, runs);
    row("socat, the same status request", st[0]);
    rowAgainst("drovantis show brief --json", st[1], "socat", st[0], 2.0);
    rowAgainst("drovantis show nodes (20 rows)", st[2], "socat", st[0], 2.0);
  }
  // Stopped and reaped before the directory that holds its socket and script is removed.
  stop(agent);
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing after the figures are
  // printed.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
