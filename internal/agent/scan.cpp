// The profile scan loop, the network teardown at shut-down and the
// agent-wide services started with the agent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "internal/agent/agent.h"
#include "internal/base/command.h"
#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

constexpr int kSpeedtestPort = 51999;

// All three files must exist; a directory with two of them does not count as a spoke.
bool HasSpokeFiles(const std::string& dir) {
  for (const char* f : {"server.addr", "node.name", "iface"}) {
    if (!base::FileExists(base::JoinPath(dir, f))) return false;
  }
  return true;
}

// state.db alone is not enough: a directory that also holds the full set of spoke files is treated
// as a spoke.
bool IsHubServerDir(const std::string& dir) {
  return base::IsRegular(base::JoinPath(dir, "state.db")) && !HasSpokeFiles(dir);
}

// scanOnce looks at every cluster directory once.  Profiles cannot be
// loaded by this build, so a spoke directory is reported once and left.
void scanOnce(const std::string& dataDir, std::set<std::string>& reported) {
  // With an error code a missing clusters directory does not throw; the pass just ends and the
  // next one looks again.
  std::error_code ec;
  std::filesystem::directory_iterator it(base::JoinPath(dataDir, "clusters"), ec);
  if (ec) return;
  for (const auto& e : it) {
    if (!e.is_directory(ec)) continue;
    std::string dir = e.path().string();
    std::string name = e.path().filename().string();
    // iface alone is enough to be reported, so a half-written spoke directory is named too. With
    // state.db and iface but no node.name, it counts as a hub and is skipped.
    if (IsHubServerDir(dir) || !base::FileExists(base::JoinPath(dir, "iface"))) continue;
    // insert reports true the first time a name is seen, so a pass every two seconds does not
    // repeat the warning. Names are not removed, so a directory deleted and created again stays
    // silent.
    if (reported.insert(name).second) {
      logx::Warnf("agent: профиль {} не загружен: профили кластеров не поддерживаются этой сборкой агента", name);
    }
  }
}

// Owns fd and closes it on the way out. The 500 ms poll timeout lets an idle sink notice that ctx
// has ended.
void serveSpeedtestSink(int fd, base::ContextPtr ctx) {
  char buf[2048];
  while (!ctx->Done()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) > 0) {
      // Drains what is queued without blocking and discards it. An empty datagram makes recv
      // return 0 and ends this inner loop early; the next poll picks up the rest.
      while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
    }
  }
  close(fd);
}

}  // namespace

void SpokeScanLoop(const base::ContextPtr& ctx, base::WaitGroup& wg, const std::string& dataDir,
                   const std::string& /*dataplane*/, base::Duration /*poll*/, std::shared_ptr<api::LocalHandlerImpl>,
                   const ExitParams&) {
  std::set<std::string> reported;
  while (!ctx->Done()) {
    scanOnce(dataDir, reported);
    if (!ctx->Sleep(std::chrono::seconds(2))) break;
  }
  // Matches an Add the caller must have made before starting the loop.
  wg.Done();
}

void ShutdownSpokeNet() {}

void warnIfResolvectlMissing(const std::string& dataDir) {
  static std::atomic<bool> warned{false};
  std::error_code ec;
  std::filesystem::directory_iterator it(base::JoinPath(dataDir, "clusters"), ec);
  if (ec) return;
  for (const auto& e : it) {
    if (!e.is_directory(ec) || !HasSpokeFiles(e.path().string())) continue;
    // The flag is set only when the tool is missing, so a call that finds it does not use up the
    // one warning of this process.
    if (base::LookPath("resolvectl").empty() && !warned.exchange(true)) {
      logx::Warnf(
          "split-dns: не найден systemd-resolved (resolvectl) — DNS-зона кластера на спицах не настроится; "
          "остальной туннель работает. Установка: apt-get install -y systemd-resolved && systemctl enable --now "
          "systemd-resolved (нужен только на спицах)");
    }
    // The answer is the same for the whole host, so the first spoke directory settles it; with no
    // spoke directory nothing is logged.
    return;
  }
}

void StartDefault(const base::ContextPtr& ctx) {
  static std::once_flag once;
  // A failed start also counts as the one run, so later calls do not try the port again.
  std::call_once(once, [&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kSpeedtestPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // errno is read before close, which may overwrite it.
      auto err = base::ErrnoError(fmt::format("listen udp :{}", kSpeedtestPort), errno);
      if (fd >= 0) close(fd);
      logx::Warnf("speedtest: ответчик не запущен: {}", err);
      return;
    }
    logx::Infof("speedtest: ответчик слушает udp/{}", kSpeedtestPort);
    // The lambda copies fd and ctx because the task outlives this call; from here on the task
    // closes the socket.
    base::GoDetached("speedtest", [fd, ctx] { serveSpeedtestSink(fd, ctx); });
  });
}

}  // namespace drovantis::agent
