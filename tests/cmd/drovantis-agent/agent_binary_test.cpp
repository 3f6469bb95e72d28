// The agent binary from the outside: its command line, its socket and the
// way it starts and stops.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/cmd/drovantis-agent/process.h"

namespace drovantis::agentcmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

// Search path given to BaseEnv in most runs. The resolvectl test passes directories of its own
// instead, to control which tools the agent finds.
constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Help printed on stdout when the first argument asks for it. It is compared byte for byte, so a
// change to the agent's help text or defaults has to be repeated here.
const std::string kUsage =
    "использование: drovantis-agent [флаги]\n"
    "\n"
    "userspace-спок-демон drovantis (см. srs.md/arch.md/plan.md в корне репо, фаза A').\n"
    "Те же профили clusters/<name>/ и unix-socket LocalControl, что у drovantisd serve.\n"
    "\n"
    "флаги:\n"
    "  --data-dir <dir>   каталог данных (default /var/lib/drovantisd)\n"
    "  --socket <path>    unix-socket LocalControl (default /var/run/drovantisd.sock)\n"
    "  --poll <dur>       интервал sync (default 10s)\n"
    "  --pprof <port>     порт pprof и /metrics на 127.0.0.1 (пусто — выключено)\n"
    "  --log-file <path>  лог-файл с ротацией (форсит файл, даже в терминале)\n"
    "  -h, --help         эта справка\n"
    "  version            версия\n"
    "\n"
    "подкоманды:\n"
    "  service install|enable|disable|remove   установка/управление системным сервисом\n";

// The flag set's own listing, written to stderr after a flag error or when -h is met during flag
// parsing. It names flags with one dash and includes -dataplane, which kUsage leaves out.
const std::string kFlagUsage =
    "Usage of drovantis-agent:\n"
    "  -data-dir string\n"
    "    \tкаталог данных (default \"/var/lib/drovantisd\")\n"
    "  -dataplane string\n"
    "    \tauto|amneziadv|amneziawg|userspace (kernel=алиас amneziawg) (default \"auto\")\n"
    "  -log-file string\n"
    "    \tпуть лог-файла с ротацией (форсит файловый вывод, даже в терминале; диагностика)\n"
    "  -poll duration\n"
    "    \tинтервал sync (default 10s)\n"
    "  -pprof string\n"
    "    \tпорт pprof и /metrics на 127.0.0.1 (пусто — выключено)\n"
    "  -socket string\n"
    "    \tunix-socket LocalControl (default \"/var/run/drovantisd.sock\")\n";

// Matched through CountMessages in the last test, so the wording here has to follow the agent's
// message.
const std::string kResolvectlWarning =
    "split-dns: не найден systemd-resolved (resolvectl) — DNS-зона кластера на спицах не настроится; остальной "
    "туннель работает. Установка: apt-get install -y systemd-resolved && systemctl enable --now systemd-resolved "
    "(нужен только на спицах)";

// The command line needs no root: these runs end before the daemon starts.
TEST(AgentCommandLine, VersionAndHelpLookOnlyAtTheFirstArgument) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"version"}, "1.0.1~dev-52\n"},
      {{"-v"}, "1.0.1~dev-52\n"},
      {{"--version"}, "1.0.1~dev-52\n"},
      {{"version", "--bogus"}, "1.0.1~dev-52\n"},
      {{"help"}, kUsage},
      {{"-h"}, kUsage},
      {{"--help"}, kUsage},
      {{"help", "version"}, kUsage},
  };
  // Stderr is checked too: help and version must leave it empty, which also shows that "--bogus"
  // after "version" is never parsed as a flag.
  for (const auto& c : cases) {
    auto r = RunToEnd(Spec(c.args, BaseEnv(dir, kPath)), dir.Path());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(AgentCommandLine, FlagErrorsExitTwoWithTheFlagUsage) {
  TempDir dir;
  struct Case {
    // Both dash styles are accepted, while the messages name the flag with one dash. "30" fails
    // because a nonzero duration needs a unit, and "--socket" at the end fails because no argument
    // is left for its value.
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-poll", "30"}, 2, "invalid value \"30\" for flag -poll: parse error\n" + kFlagUsage},
      {{"--poll=1.5"}, 2, "invalid value \"1.5\" for flag -poll: parse error\n" + kFlagUsage},
      {{"-unknown"}, 2, "flag provided but not defined: -unknown\n" + kFlagUsage},
      {{"--data-dir", "/x", "--socket"}, 2, "flag needs an argument: -socket\n" + kFlagUsage},
      {{"---poll", "5s"}, 2, "bad flag syntax: ---poll\n" + kFlagUsage},
      // An unknown data-plane kind is refused before anything is made.
      {{"--data-dir", dir / "bogus", "--dataplane", "bogus"},
       2,
       "invalid value \"bogus\" for flag -dataplane: ожидалось auto|amneziadv|amneziawg|userspace|kernel\n" +
           kFlagUsage},
      // Help asked of the flag set itself is no error.
      {{"--poll", "5s", "-h"}, 0, kFlagUsage},
      {{"-help"}, 0, kFlagUsage},
  };
  for (const auto& c : cases) {
    auto r = RunToEnd(Spec(c.args, BaseEnv(dir, kPath)), dir.Path());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir / "bogus"));
}

// ---- the running daemon ----

struct Agent {
  // Process id used by Stop, Exited and Ended, and to look into the agent's own view of /etc.
  pid_t pid = 0;
  // out is the path that receives stdout, with stderr beside it under the same name plus ".err".
  // sock is the socket that WaitServing calls.
  std::string out, sock;
};

// Runs real agents under a temporary directory. A test starts one with Start or StartDefault,
// waits with WaitServing, talks to the socket, then ends it with Stop or, when it should leave by
// itself, Exited. Start records the pid in running_, Stop and Exited take it out, and TearDown
// kills what is left after a failed assertion.
class AgentDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip during SetUp keeps the test body from running, so the bodies can rely on root for
    // mount namespaces, cgroups and switching users.
    if (geteuid() != 0) GTEST_SKIP() << "the daemon test needs root";
    data_ = dir_ / "var/lib/drovantisd";
    sock_ = dir_ / "agent.sock";
  }
  void TearDown() override {
    // Agents are killed and reaped before the cgroups go, because rmdir refuses a cgroup that
    // still holds processes.
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (const auto& cg : cgroups_) rmdir(cg.c_str());
  }

  // Start runs the agent in a mount namespace of its own whose /etc lacks
  // the socket group, so the agent has to create it there.
  Agent Start(std::vector<std::string> args, std::vector<std::string> env = {}, const passwd* user = nullptr) {
    // The number keeps the overlay and the output files of successive agents apart, so a test can
    // read the log of a first agent while a second one runs.
    int n = ++started_;
    std::string ovl = dir_ / ("etc" + std::to_string(n));
    fs::create_directories(ovl);
    EtcOverlay etc{ovl, {}, {}, {}};
    for (const char* f : {"/etc/group", "/etc/gshadow"}) {
      // The replacement copies have the group's line taken out. A system without /etc/gshadow
      // simply gets one replacement fewer.
      if (fs::exists(f)) etc.replace.emplace_back(f, WithoutGroup(f, "drovantis"));
    }
    // An empty env means the default one. A caller that passes its own must pass it whole, since
    // nothing is merged in.
    if (env.empty()) env = BaseEnv(dir_, kPath);
    Agent a;
    a.out = dir_ / ("agent" + std::to_string(n) + ".out");
    a.sock = sock_;
    // Finds the socket path in the arguments so that calls go to the right agent. A socket set by
    // the environment or a config file is not seen here; such a test has to set sock itself.
    for (size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i] == "--socket") a.sock = args[i + 1];
    }
    SpawnSpec spec = Spec(args, env);
    spec.out = a.out;
    spec.err = a.out + ".err";
    spec.etc = etc;
    // An unprivileged start also switches to the copied binary, so program_ must be filled in
    // before Start is called with a user.
    if (user) {
      spec.uid = user->pw_uid;
      spec.gid = user->pw_gid;
      spec.program = program_;
    }
    a.pid = Spawn(spec);
    // Recorded straight after the spawn, so that an assertion failing in the test leaves no agent
    // behind.
    running_.push_back(a.pid);
    return a;
  }
  // Extra arguments follow the default ones, so a word such as "version" placed there is not the
  // first argument and does not end the run.
  Agent StartDefault(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--data-dir", data_, "--socket", sock_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Start(args);
  }

  // Serving: the socket answers a request (so its mode and group are set).
  bool WaitServing(const Agent& a) {
    // The wait ends on an answer or on the agent's exit, which saves sitting out the time limit
    // for a dead agent. The second call then decides: after an exit nobody answers and the result
    // is false.
    return WaitFor([&] {
      auto r = Call(a.sock, json{{"id", 0}, {"method", "status"}}, std::chrono::seconds(2));
      return r.has_value() || Ended(a);
    }) && Call(a.sock, json{{"id", 0}, {"method", "status"}}).has_value();
  }
  // Ended tells whether the agent has exited, leaving it to be reaped.
  static bool Ended(const Agent& a) {
    // With WNOHANG, waitid also returns 0 when nothing has ended, leaving si_pid at zero; hence
    // the zeroed struct and the pid comparison. WNOWAIT keeps the exit status for Stop or Exited
    // to collect.
    siginfo_t si{};
    return waitid(P_PID, a.pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == a.pid;
  }
  bool WaitLog(const Agent& a, const std::string& part) {
    return WaitFor([&] { return HasMessageContaining(a.out, part); });
  }
  // Stop signals the agent and gives its exit status (-1 when it did not
  // exit normally in time).
  int Stop(Agent& a, int sig = SIGTERM) {
    kill(a.pid, sig);
    auto st = WaitExit(a.pid, std::chrono::seconds(15));
    std::erase(running_, a.pid);
    if (!st) return -1;
    // Death by a signal is reported the way a shell does it, so a SIGKILL gives 128 + 9 = 137 and
    // can't be confused with the -1 of a timeout.
    if (WIFSIGNALED(*st)) return 128 + WTERMSIG(*st);
    return WEXITSTATUS(*st);
  }
  // Exited waits for an agent that ends by itself.
  int Exited(Agent& a) {
    // No signal is sent here. Unlike Stop, this gives -1 for death by a signal as well as for a
    // timeout, so an expected status of 1 is met only by a normal exit.
    auto st = WaitExit(a.pid, std::chrono::seconds(15));
    std::erase(running_, a.pid);
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }
  // Appended to assertions so that a failure shows what the agent wrote on both streams.
  std::string Diagnose(const Agent& a) { return ReadAll(a.out) + ReadAll(a.out + ".err"); }

  TempDir dir_;
  std::string data_, sock_;
  std::vector<pid_t> running_;
  std::vector<std::string> cgroups_;  // removed once their agents are gone
  int started_ = 0;
  // The binary an unprivileged user runs: a copy where that user can reach
  // it, since the build may lie under a directory only root may enter.
  std::string program_;
};

// Gid of a group in the /etc/group a process sees.
std::optional<gid_t> GroupIn(pid_t pid, const std::string& name) {
  // The path through /proc/<pid>/root shows the file as the agent's mount namespace has it. The
  // test's own /etc/group would not show a group created inside the overlay.
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/root/etc/group"));
  std::string line;
  while (std::getline(in, line)) {
    // Including the colon keeps a longer group name that begins the same way from matching.
    if (line.rfind(name + ":", 0) != 0) continue;
    // A line reads name:password:gid:members, and this finds the colon before the gid. For
    // "drovantis:x:999:" the search starts at index 10 and finds 11; stoul then reads "999:" from
    // index 12 and stops at the colon.
    auto third = line.find(':', name.size() + 1);
    return static_cast<gid_t>(std::stoul(line.substr(third + 1)));
  }
  return std::nullopt;
}

// One request and what to expect of it. A nonempty error is tried first and also demands a null
// result; otherwise check is used when set, and a plain comparison with result when not.
struct MethodCase {
  std::string method;
  // Left null by {} in the table, in which case the request carries no "params" key at all.
  json params;
  std::string error;                               // the expected error text, or
  json result = nullptr;                           // the expected result, or
  std::function<void(const json&)> check = nullptr;  // a check of the result
};

// Checks fixed values for on and candidates but just the presence of the other keys. It also
// serves the row that sends exit_control with on set to true: with no cluster joined, the state
// still says on is false.
void ExpectExitState(const json& r) {
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["on"], false);
  EXPECT_EQ(r["candidates"], json::array());
  EXPECT_TRUE(r.contains("reason") && r.contains("active") && r.contains("ts")) << r.dump();
}

// Tokens of the invite format: drovantisd:<kind>:v1:<raw url base64 of
// "hub.example:7443:c1:secret">.
const std::string kPeerToken = "drovantisd:peer:v1:aHViLmV4YW1wbGU6NzQ0MzpjMTpzZWNyZXQ";
// Carries the same payload as kPeerToken and differs in the kind alone, so peer_join can refuse it
// for nothing but its kind.
const std::string kClusterToken = "drovantisd:cluster:v1:aHViLmV4YW1wbGU6NzQ0MzpjMTpzZWNyZXQ";

// The rows run from top to bottom against one agent, so order matters: log_info expects level
// "info" and stands before the set_settings row that asks for "debug". No cluster is joined during
// the run, which is why rows naming c1 mostly expect a "not connected" error.
std::vector<MethodCase> MethodTable() {
  const std::string noCluster = "нужен --cluster <name> (подключено 0 кластеров: [])";
  const json c1 = {{"__cluster", "c1"}};
  auto with = [&](json extra) {
    // update changes its object in place, so the merge works on a copy and c1 stays usable as a
    // row's params.
    json p = c1;
    p.update(extra);
    return p;
  };
  return {
      {"status", {}, "", {{"clusters", json::array()}, {"default", ""}}},
      {"list_clusters", {}, "", {{"clusters", json::array()}, {"default", ""}}},
      {"set_default_cluster", {}, "set_default_cluster: нужен name"},
      {"set_default_cluster", {{"name", "c1"}}, "set_default_cluster: кластер \"c1\" не подключён"},
      {"show_diag", {}, "show_diag: нужен kind (config|hubs|counters|supervision|exit|diag|dumps|probe)"},
      {"show_diag", {{"kind", "config"}}, noCluster},
      {"show_diag", with({{"kind", "hubs"}}), "", {{"cluster", "c1"}, {"master", ""}, {"hubs", json::array()}}},
      {"show_diag", with({{"kind", "probe"}}), "show probe: кластер \"c1\" не подключён"},
      {"show_diag", with({{"kind", "exit"}}), "", nullptr, ExpectExitState},
      // Lines on a stream, not in a file: the journal, with the configured settings.
      {"log_info", {}, "", {{"mode", "journal"}, {"file", ""}, {"level", "info"}, {"rotate_mb", 5}, {"keep", 2}}},
      {"timers_info", {}, "", nullptr,
       [](const json& r) {
         // Without this check an empty list would pass, as the loop would have nothing to look at.
         ASSERT_FALSE(r["items"].empty()) << r.dump();
         for (const auto& i : r["items"]) {
           EXPECT_TRUE(i["group"].is_string() && i["name"].is_string() && i["unit"].is_string() &&
                       i["source"].is_string() && i["value"].is_number_integer())
               << i.dump();
         }
         ASSERT_FALSE(r["checks"].empty()) << r.dump();
         for (const auto& c : r["checks"]) {
           EXPECT_TRUE(c["name"].is_string() && c["ok"].is_boolean() && c["detail"].is_string()) << c.dump();
         }
       }},
      {"cluster_join", {}, "cluster_join: реализуется в M4 (raft)"},
      {"cluster_init", {}, "local: неизвестный метод \"cluster_init\""},
      {"Status", {}, "local: неизвестный метод \"Status\""},
      {"ping", with({{"name", "n1"}, {"count", 2}}), "ping: кластер \"c1\" не подключён"},
      {"speedtest", with({{"name", "n1"}}), "speedtest: кластер \"c1\" не подключён"},
      {"reach_info", {}, "reach: кластер \"\" не найден"},
      {"reach_info", c1, "reach: кластер \"c1\" не найден"},
      {"exit_control", {}, "exit_control: нужен on или preferred"},
      {"exit_control", {{"preferred", "c1/n1"}}, "exit: узел \"c1/n1\" не в списке выходов"},
      {"exit_control", {{"on", true}}, "", nullptr, ExpectExitState},
      {"get_settings", c1, "get_settings: кластер \"c1\" не подключён"},
      {"set_settings", {{"log_level", "debug"}}, "", {{"log_level", "debug"}}},
      {"set_settings", with({{"log_level", "info"}, {"profile_dns", false}}), "set: нет соединения с лидером"},
      {"peer_join", {}, "peer_join: нужен token"},
      {"peer_join", {{"token", "nonsense"}}, "invite: неверный формат токена"},
      {"peer_join", {{"token", kClusterToken}}, "peer_join: токен не peer-инвайт (kind=\"cluster\")"},
      {"cluster_leave", {}, "cluster_leave: нужен name"},
      {"cluster_leave", {{"name", "c1"}}, "", {{"ok", true}, {"cluster", "c1"}}},
      {"cluster_leave", {{"name", "../c1"}}, "cluster_leave: недопустимое имя кластера \"../c1\""},
      {"forward_admin", {}, "forward_admin: нужен method"},
      {"forward_admin", {{"method", "ListNodes"}}, noCluster},
      {"auth_set", {}, "auth_set: нужен pat"},
      {"auth_set", {{"pat", "p"}}, "auth_set: нет соединения с лидером"},
      {"identity_rotate", {}, "identity_rotate: нет соединения с лидером"},
      {"set_exit_toggle", {{"on", true}}, "", {{"ok", true}, {"global", true}}},
      {"get_exit_preferred", {}, "", {{"preferred", ""}}},
      {"set_exit_preferred", {{"preferred", "c1"}}, "exit: preferred нужен в формате cluster/name"},
      {"set_exit_preferred", {{"preferred", " "}}, "", {{"ok", true}}},
      {"get_profile_settings", c1, "get_profile_settings: кластер \"c1\" не подключён"},
      {"set_profile_settings", with({{"enabled", "true"}}), "set_profile_settings: enabled — ожидается bool"},
      {"set_profile_settings", c1, "set_profile_settings: передайте хотя бы один ключ (enabled|dns|lan)"},
      {"set_profile_settings", with({{"lan", false}}), "set_profile_settings: кластер \"c1\" не подключён"},
  };
}

TEST_F(AgentDaemonTest, AnswersEveryMethodOnItsSocket) {
  // Flag parsing stops at "version", which therefore runs the agent.
  Agent a = StartDefault({"--poll", "5s", "version"});
  ASSERT_TRUE(WaitServing(a)) << Diagnose(a);

  struct stat st{};
  ASSERT_EQ(stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // The gid must come from the agent's own /etc/group, since the group was made inside its overlay
  // and the host may lack it or number it differently.
  auto gid = GroupIn(a.pid, "drovantis");
  ASSERT_TRUE(gid) << "the agent creates the socket group";
  EXPECT_EQ(st.st_gid, *gid);
  ASSERT_EQ(stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Ids rise by one per request, so an answer that belongs to an earlier row would be noticed by
  // its id.
  int id = 100;
  for (const auto& c : MethodTable()) {
    json req = {{"id", ++id}, {"method", c.method}};
    if (!c.params.is_null()) req["params"] = c.params;
    auto ans = Call(sock_, req);
    SCOPED_TRACE(req.dump());
    ASSERT_TRUE(ans) << "no answer";
    EXPECT_EQ((*ans)["id"], id);
    if (!c.error.empty()) {
      EXPECT_EQ((*ans)["error"], c.error);
      EXPECT_TRUE((*ans)["result"].is_null());
      continue;
    }
    EXPECT_EQ((*ans)["error"], "");
    if (c.check) c.check((*ans)["result"]);
    else EXPECT_EQ((*ans)["result"], c.result);
  }

  // An exit toggle for a named cluster lands in that cluster's directory,
  // and a failed write is reported.
  auto ans = Call(sock_, {{"id", 1}, {"method", "set_exit_toggle"}, {"params", {{"__cluster", "c1"}, {"on", true}}}});
  ASSERT_TRUE(ans);
  EXPECT_NE((*ans)["error"].get<std::string>().find("exit.toggle"), std::string::npos) << ans->dump();
  // The call above failed because this directory was missing. With it in place the same request
  // succeeds, and "global" is false because the toggle went to one cluster.
  fs::create_directories(data_ + "/clusters/c1");
  ans = Call(sock_, {{"id", 2}, {"method", "set_exit_toggle"}, {"params", {{"__cluster", "c1"}, {"on", true}}}});
  ASSERT_TRUE(ans);
  EXPECT_EQ((*ans)["result"], (json{{"ok", true}, {"global", false}})) << ans->dump();
  EXPECT_EQ(ReadAll(data_ + "/clusters/c1/exit.toggle"), "on");

  // A peer invite reaches the join, whose failure (c1's directory exists
  // by now) lists nothing.
  ans = Call(sock_, {{"id", 3}, {"method", "peer_join"}, {"params", {{"token", kPeerToken}}}});
  ASSERT_TRUE(ans);
  EXPECT_EQ((*ans)["error"], "agentJoin: кластер \"c1\" уже подключён") << ans->dump();
  ans = Call(sock_, {{"id", 4}, {"method", "list_clusters"}});
  ASSERT_TRUE(ans);
  EXPECT_EQ((*ans)["result"]["clusters"], json::array());

  EXPECT_EQ(Stop(a), 0) << Diagnose(a);
  // Looked up after Stop, when the agent can write nothing more, so the absence of the message is
  // final.
  EXPECT_FALSE(HasMessageContaining(a.out, "интервал sync")) << "5s is a valid interval";
}

// Events raised inside the agent reach the socket's subscribers.
TEST_F(AgentDaemonTest, PublishesEventsToSubscribers) {
  Agent a = StartDefault();
  ASSERT_TRUE(WaitServing(a)) << Diagnose(a);
  // set_exit_toggle for c1 writes into this directory and would answer with an error if it were
  // missing.
  fs::create_directories(data_ + "/clusters/c1");

  // The subscription has a connection of its own, while Call makes the requests. Its
  // acknowledgement is read before anything is triggered, so the events below can't come before
  // the subscription.
  LineClient events;
  ASSERT_TRUE(events.Connect(sock_));
  ASSERT_TRUE(events.Send({{"id", 7}, {"method", "subscribe"}}));
  auto ack = events.Read();
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["result"], (json{{"ok", true}}));
  // The next event named `name`, passing over others (the exit engine
  // publishes its state on its own schedule).
  auto next = [&](const std::string& name) -> json {
    // The deadline bounds the whole search, since a steady flow of other events would keep each
    // single read from timing out. When nothing fits, the result is null and the caller's
    // comparison fails.
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      auto line = events.Read(std::chrono::seconds(10));
      if (!line) break;
      if ((*line)["event"] == name) return (*line)["data"];
    }
    return nullptr;
  };

  auto ans = Call(sock_, {{"id", 1}, {"method", "set_exit_toggle"}, {"params", {{"__cluster", "c1"}, {"on", true}}}});
  ASSERT_TRUE(ans && (*ans)["error"] == "") << (ans ? ans->dump() : "no answer");
  EXPECT_EQ(next("exit.toggle"), (json{{"on", true}}));
  ans = Call(sock_, {{"id", 2}, {"method", "exit_control"}, {"params", {{"on", false}}}});
  ASSERT_TRUE(ans && (*ans)["error"] == "") << (ans ? ans->dump() : "no answer");
  json state = next("exit.state");
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["reason"], "exit выключен");
  EXPECT_EQ(Stop(a), 0) << Diagnose(a);
}

// With the system out of tasks the agent goes on answering: a request
// whose work wants a task of its own is answered without it, and the
// refusals reach the log once.
TEST_F(AgentDaemonTest, OutOfTasksStillAnswers) {
  Agent a = StartDefault();
  ASSERT_TRUE(WaitServing(a)) << Diagnose(a);
  // The pid in the name keeps test processes running at the same time from sharing a cgroup and
  // its limit.
  const std::string cg = "/sys/fs/cgroup/pids/drovantis-agentcmd-" + std::to_string(getpid());
  if (mkdir(cg.c_str(), 0755) != 0) GTEST_SKIP() << "no pids cgroup";
  cgroups_.push_back(cg);
  int tasks = 0;
  // Counts the agent's threads at this moment. With pids.max set to that number, a further thread
  // would exceed the limit and the kernel refuses it, while the existing ones carry on. This holds
  // as long as no thread ends and frees a slot.
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/" + std::to_string(a.pid) + "/task")) ++tasks;
  { std::ofstream(cg + "/pids.max") << tasks << std::flush; }
  {
    // Writing the process id to cgroup.procs moves all its threads. The flush comes before good()
    // because the kernel's refusal shows up in the write itself, not when the text is put in the
    // buffer.
    std::ofstream procs(cg + "/cgroup.procs");
    procs << a.pid << std::flush;
    ASSERT_TRUE(procs.good());
  }
  // The value alternates on, off, on, so successive requests ask for a change instead of repeating
  // the state.
  for (int i = 1; i <= 3; ++i) {
    auto ans = Call(sock_, {{"id", i}, {"method", "exit_control"}, {"params", {{"on", i % 2 == 1}}}});
    ASSERT_TRUE(ans && (*ans)["error"] == "") << (ans ? ans->dump() : "no answer") << Diagnose(a);
  }
  auto status = Call(sock_, {{"id", 9}, {"method", "status"}});
  EXPECT_TRUE(status && (*status)["error"] == "") << Diagnose(a);
  EXPECT_FALSE(Ended(a)) << Diagnose(a);
  const std::string log = ReadAll(a.out);
  // The text ends just before the system's error, so the count does not depend on how that error
  // is worded.
  const std::string refused = "agent: задача не запущена: start thread exit-persist: ";
  size_t count = 0;
  for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) ++count;
  // Three requests, one line: the later refusals are held back from the log.
  EXPECT_EQ(count, 1u) << Diagnose(a);

  { std::ofstream(cg + "/pids.max") << "max" << std::flush; }
  // The limit is lifted first, so a thread needed during shutdown is not refused and the exit
  // status reflects an ordinary stop.
  EXPECT_EQ(Stop(a), 0) << Diagnose(a);
}

TEST_F(AgentDaemonTest, StopsOnSignalsAndGuardsItsSocket) {
  // Both signals must give the same orderly end. The second round also starts on the socket path
  // that the first agent has just given up.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Agent first = StartDefault();
    ASSERT_TRUE(WaitServing(first)) << Diagnose(first);

    // Started with the same data directory and socket as the running agent; it has to leave by
    // itself with status 1.
    Agent second = StartDefault();
    EXPECT_EQ(Exited(second), 1) << Diagnose(second);
    EXPECT_TRUE(HasMessageContaining(second.out, "local: демон уже запущен (сокет " + sock_ + " занят другим процесом)"))
        << Diagnose(second);
    // A refused start must not have removed or replaced the socket file of the agent already
    // there.
    EXPECT_TRUE(Call(sock_, {{"id", 1}, {"method", "status"}}).has_value()) << "the first agent keeps serving";
    // It leaves before it writes anything, an identity included.
    Agent fresh = Start({"--data-dir", dir_ / "fresh", "--socket", sock_});
    EXPECT_EQ(Exited(fresh), 1) << Diagnose(fresh);
    EXPECT_FALSE(fs::exists(dir_ / "fresh")) << Diagnose(fresh);

    EXPECT_EQ(Stop(first, sig), 0) << Diagnose(first);
    EXPECT_EQ(CountMessages(first.out, "drovantis-agent: остановлен"), 1u) << Diagnose(first);
    EXPECT_FALSE(fs::exists(sock_)) << "the stopped agent removes its socket";
  }

  // A socket left by a crash is no obstacle.
  Agent crashed = StartDefault();
  ASSERT_TRUE(WaitServing(crashed)) << Diagnose(crashed);
  // SIGKILL can't be caught, so the agent has no chance to clean up and its socket file stays. The
  // next line makes sure of that, since otherwise the restart would prove nothing.
  EXPECT_EQ(Stop(crashed, SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(sock_));
  Agent next = StartDefault();
  ASSERT_TRUE(WaitServing(next)) << Diagnose(next);
  EXPECT_EQ(Stop(next), 0) << Diagnose(next);
}

TEST_F(AgentDaemonTest, DebugListenerServesMetrics) {
  int port = FreeTcpPort();
  // A bare port binds to loopback.
  Agent a = StartDefault({"--pprof", std::to_string(port)});
  ASSERT_TRUE(WaitServing(a)) << Diagnose(a);
  std::optional<std::string> reply;
  // The debug listener need not be up as soon as the socket answers, so the request is repeated
  // until there is a reply, which the lambda stores for the checks below.
  ASSERT_TRUE(WaitFor([&] { return (reply = HttpGet(port, "/metrics")).has_value(); })) << Diagnose(a);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
  EXPECT_NE(reply->find("text/plain; version=0.0.4"), std::string::npos) << *reply;
  EXPECT_EQ(Stop(a), 0) << Diagnose(a);
}

// Settings come from the command line, then the environment, then the
// client file; an interval that is not positive falls back to 10 s.
TEST_F(AgentDaemonTest, SettingsFollowTheirSourcesAndBadIntervalsFallBack) {
  const std::string fileData = dir_ / "file-data", envData = dir_ / "env-data", fileSock = dir_ / "file.sock";
  auto env = BaseEnv(dir_, kPath);
  const std::string conf = dir_ / "client.conf";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // agent starts.
  std::ofstream(conf) << "DROVANTIS_DATA_DIR=" << fileData << "\nDROVANTIS_SOCKET=" << fileSock
                      << "\nDROVANTIS_POLL=abc\n";
  // Overwrites the first entry of BaseEnv, so this depends on the order in which BaseEnv builds
  // its list.
  env[0] = "DROVANTIS_CONFIG=" + conf;
  env.push_back("DROVANTIS_DATA_DIR=" + envData);
  Agent a = Start({}, env);
  // Start was given no arguments and so recorded the default socket. The agent listens where the
  // client file says, which makes answering there the proof that the file was read.
  a.sock = fileSock;
  ASSERT_TRUE(WaitServing(a)) << Diagnose(a);
  EXPECT_TRUE(fs::exists(envData + "/identity.key")) << "the environment beats the file";
  EXPECT_FALSE(fs::exists(fileData));
  // "abc" is no duration, yet from the file it does not stop the agent: it counts as 0s and falls
  // back. The same kind of mistake on the command line exits with status 2.
  EXPECT_EQ(CountMessages(a.out, "agent: интервал sync 0s не положителен — использую 10s"), 1u) << Diagnose(a);
  EXPECT_EQ(Stop(a), 0) << Diagnose(a);

  // The log file named on the command line takes every line, in console form.
  const std::string logFile = dir_ / "logs/agent.log";
  Agent logged = StartDefault({"--log-file", logFile});
  ASSERT_TRUE(WaitServing(logged)) << Diagnose(logged);
  EXPECT_EQ(Stop(logged), 0) << Diagnose(logged);
  // With a log file named, stdout must stay empty.
  EXPECT_EQ(ReadAll(logged.out), "");
  EXPECT_NE(ReadAll(logFile).find(" INF drovantis-agent: остановлен\n"), std::string::npos) << ReadAll(logFile);

  // "0" parses without a unit, unlike "30", so both values get past flag parsing and are caught by
  // the later check for a positive interval.
  for (const char* poll : {"0", "-3s"}) {
    Agent b = StartDefault({"-poll", poll});
    ASSERT_TRUE(WaitServing(b)) << Diagnose(b);
    EXPECT_TRUE(HasMessageContaining(b.out, "не положителен — использую 10s")) << poll << ": " << Diagnose(b);
    EXPECT_EQ(Stop(b), 0) << Diagnose(b);
  }
}

// OSTYPE "darwin", and nothing else, means macOS: other defaults and a
// daemon that refuses to run without root.
TEST_F(AgentDaemonTest, OnlyMacosDefaultsAndInsistsOnRoot) {
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no unprivileged user";
  auto envFor = [&](const std::string& ostype) {
    auto env = BaseEnv(dir_, kPath);
    env.push_back("OSTYPE=" + ostype);
    env.push_back("DROVANTIS_LOG_FILE=0");  // macOS would log to a file by default
    return env;
  };
  auto r = RunToEnd(Spec({"help"}, envFor("darwin")), dir_.Path());
  EXPECT_NE(r.out.find("  --data-dir <dir>   каталог данных (default /usr/local/var/drovantisd)\n"), std::string::npos)
      << r.out;
  r = RunToEnd(Spec({"help"}, envFor("darwin22")), dir_.Path());
  // A versioned name such as "darwin22" does not count as macOS, so the ordinary defaults appear.
  EXPECT_EQ(r.out, kUsage);

  // An unprivileged user needs a place of its own.
  fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The parent directory just lets other users pass through, so the unprivileged agent gets this
  // one, open to all, for its binary, data and socket.
  const std::string own = dir_ / "nobody";
  fs::create_directories(own);
  fs::permissions(own, fs::perms::all);
  program_ = own + "/drovantis-agent";
  fs::copy_file(AgentBinary(), program_);
  fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  std::vector<std::string> args = {"--data-dir", own + "/data", "--socket", own + "/agent.sock"};

  Agent mac = Start(args, envFor("darwin"), nobody);
  EXPECT_EQ(Exited(mac), 1) << Diagnose(mac);
  EXPECT_EQ(CountMessages(mac.out, "drovantis-agent: на macOS демон требует root (TUN, маршруты, pf) — запустите "
                                   "через sudo или service install"),
            1u)
      << Diagnose(mac);
  EXPECT_FALSE(fs::exists(own + "/data")) << "the check comes before the data directory";

  // Arguments and user are the same as before and OSTYPE alone differs, so the demand for root is
  // tied to that value. Elsewhere the agent serves as an ordinary user.
  Agent linux = Start(args, envFor("darwin22"), nobody);
  ASSERT_TRUE(WaitServing(linux)) << Diagnose(linux);
  EXPECT_EQ(Stop(linux), 0) << Diagnose(linux);
}

TEST_F(AgentDaemonTest, WarnsOnceWhenAJoinedClusterLacksResolvectl) {
  // A search path with groupadd (the socket group) and, when asked, a
  // stand-in resolvectl; nothing else.
  auto makeBin = [&](const std::string& name, bool withResolvectl) {
    std::string bin = dir_ / name;
    fs::create_directories(bin);
    for (const char* tool : {"/usr/sbin/groupadd", "/sbin/groupadd"}) {
      if (fs::exists(tool)) {
        // Stops at the first tool found. Where /sbin is a link to /usr/sbin both paths exist, and
        // a second symlink under the same name would throw.
        fs::create_symlink(tool, bin + "/groupadd");
        break;
      }
    }
    if (withResolvectl) std::ofstream(bin + "/resolvectl") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin, fs::perms::owner_all);
    if (withResolvectl) fs::permissions(bin + "/resolvectl", fs::perms::owner_all);
    return bin;
  };
  // The two directories differ in resolvectl alone, so a change in the warning can come from
  // nothing else on the path.
  const std::string bare = makeBin("bin-bare", false), withTool = makeBin("bin-resolvectl", true);
  auto makeCluster = [&](const std::string& name, std::vector<std::string> files) {
    fs::create_directories(data_ + "/clusters/" + name);
    // The content is the same for all files, so the cases differ in which files exist, not in what
    // they say.
    for (const auto& f : files) std::ofstream(data_ + "/clusters/" + name + "/" + f) << "x\n";
  };

  struct Case {
    const char* what;
    std::vector<std::string> spokeFiles;
    std::string path;
    // Expected number of warnings per agent run. Two clusters are laid out in each case, so 1
    // means once for the agent, not once per cluster.
    size_t warnings;
  } cases[] = {
      {"joined, no resolvectl", {"server.addr", "node.name", "iface"}, bare, 1},
      {"joined, resolvectl present", {"server.addr", "node.name", "iface"}, withTool, 0},
      {"incomplete cluster", {"server.addr", "iface"}, bare, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // data_ is shared by the cases, and a node.name left from an earlier one would make the
    // incomplete cluster look complete.
    fs::remove_all(data_ + "/clusters");
    makeCluster("a", c.spokeFiles);
    makeCluster("b", c.spokeFiles);
    Agent a = Start({"--data-dir", data_, "--socket", sock_}, BaseEnv(dir_, c.path));
    ASSERT_TRUE(WaitServing(a)) << Diagnose(a);
    // The warning comes before the speed-test responder starts.
    ASSERT_TRUE(WaitLog(a, "speedtest: ответчик")) << Diagnose(a);
    EXPECT_EQ(Stop(a), 0) << Diagnose(a);
    // Zero is meaningful here because the log was followed past the point where the warning would
    // appear.
    EXPECT_EQ(CountMessages(a.out, kResolvectlWarning), c.warnings) << Diagnose(a);
  }
}

}  // namespace
}  // namespace drovantis::agentcmd
