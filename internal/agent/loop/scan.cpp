// The profile scan loop and the agent-wide services started with the
// agent.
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
#include "internal/agent/loop/scan.h"
#include "internal/agent/loop/spoke_loop.h"
#include "internal/agent/sync/teardown.h"
#include "internal/base/command.h"
#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

constexpr auto kScanPeriod = std::chrono::seconds(2);

// Checks presence only, not content; a directory still being filled counts as incomplete.
bool HasSpokeFiles(const std::string& dir) {
  for (const char* f : {"server.addr", "node.name", "iface"}) {
    if (!base::FileExists(base::JoinPath(dir, f))) return false;
  }
  return true;
}

// ok separates a directory that cannot be opened from an empty one, as both give an empty list.
std::vector<std::string> ListNames(const std::string& dir, bool& ok) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  ok = !ec;
  if (ec) return names;
  for (const auto& e : it) names.push_back(e.path().filename().string());
  return names;
}

// Linux limits a thread name to 15 bytes. The prefix takes 6, so "production-eu" becomes
// "spoke-productio".
std::string ThreadName(const std::string& cluster) { return ("spoke-" + cluster).substr(0, 15); }

}  // namespace

bool isServerDir(const std::string& dir) {
  if (!base::IsRegular(base::JoinPath(dir, "state.db"))) return false;
  // A directory with state.db and all three spoke files counts as a spoke, not a server.
  return !HasSpokeFiles(dir);
}

void ScanState::forgetGone(const std::vector<std::string>& names) {
  std::set<std::string> present(names.begin(), names.end());
  for (auto it = seen.begin(); it != seen.end();) {
    if (!present.contains(*it)) {
      logx::Infof("agent: профиль {} удалён с диска — разрешаю повторный join", *it);
      it = seen.erase(it);
    } else {
      ++it;
    }
  }
  // These names are dropped even while their directory is still listed, so the scan that follows
  // may load them again.
  for (const auto& name : takeForgottenNames()) seen.erase(name);
}

void scanOnce(ScanState& st, const ScanEnv& env) {
  bool ok = false;
  const std::string root = clustersDir(env.dataDir);
  auto names = ListNames(root, ok);
  // Stopping here matters: forgetGone would take the empty list for the removal of all profiles
  // and let running ones be started twice.
  if (!ok) return;
  st.forgetGone(names);
  for (const auto& name : names) {
    if (st.seen.contains(name)) continue;
    const std::string dir = base::JoinPath(root, name);
    if (isServerDir(dir)) continue;
    // Not marked as seen, so the directory is looked at again in the next scan.
    if (!base::FileExists(base::JoinPath(dir, "iface"))) continue;
    auto p = loadSpokeProfile(env.dataDir, name, env.dataplane, env.exit);
    if (!p) {
      // The load error names the profile itself.  A damaged profile is
      // tried at every scan but said at most every 30 seconds.
      if (fileWarnAllowed("scan:" + name)) logx::Warnf("agent: {}", p.error());
      continue;
    }
    // Noted before AddCluster, so that the rollback below removes only a cluster this scan added.
    const bool added = env.handler && !env.handler->HasCluster(name);
    if (env.handler) env.handler->AddCluster(api::ClusterRef{name, "spoke"});
    {
      // Registered before the loop starts, because spokePass ends the loop when profileFor does
      // not return this very profile.
      std::lock_guard<std::mutex> lk(ProfilesMu);
      agentProfiles[name] = *p;
    }
    // Counted before the start, since the new task may reach its Done at once.
    env.wg->Add(1);
    if (!env.startLoop(*p)) {
      // Not seen: the next scan loads the profile and tries again.
      env.wg->Done();
      {
        std::lock_guard<std::mutex> lk(ProfilesMu);
        agentProfiles.erase(name);
      }
      if (added) env.handler->RemoveCluster(name);
      continue;
    }
    st.seen.insert(name);
    Publish("cluster.up", base::Json{{"cluster", name}});
  }
}

void SpokeScanLoop(const base::ContextPtr& ctx, base::WaitGroup& wg, const std::string& dataDir,
                   const std::string& dataplane, base::Duration poll, std::shared_ptr<api::LocalHandlerImpl> h,
                   const ExitParams& exit) {
  ScanState st;
  ScanEnv env;
  env.dataDir = dataDir;
  env.dataplane = dataplane;
  env.exit = exit;
  env.handler = h;
  env.wg = &wg;
  // Each loop task uses wg by reference, so the group must outlive them all. Done follows
  // runSpokeLoop, once the profile's loop has ended.
  env.startLoop = [&wg, ctx, h, poll](const SpokeProfilePtr& p) {
    return base::GoDetached(ThreadName(p->cluster), [&wg, p, ctx, h, poll] {
      runSpokeLoop(p, ctx, h, poll);
      wg.Done();
    });
  };
  while (true) {
    // Tries again to start an exit engine that was wanted but got no task.
    exitEngineRetryStart();
    scanOnce(st, env);
    if (!ctx->Sleep(kScanPeriod)) break;
  }
  // Gives back the count the caller must have added for this loop; the spoke loops hold their own.
  wg.Done();
}

void warnIfResolvectlMissing(const std::string& dataDir) {
  static std::atomic<bool> warned{false};
  std::error_code ec;
  std::filesystem::directory_iterator it(base::JoinPath(dataDir, "clusters"), ec);
  if (ec) return;
  for (const auto& e : it) {
    if (!e.is_directory(ec) || !HasSpokeFiles(e.path().string())) continue;
    // The lookup comes before the exchange, so finding the tool does not use up the single warning
    // per process.
    if (base::LookPath("resolvectl").empty() && !warned.exchange(true)) {
      logx::Warnf(
          "split-dns: не найден systemd-resolved (resolvectl) — DNS-зона кластера на спицах не настроится; "
          "остальной туннель работает. Установка: apt-get install -y systemd-resolved && systemctl enable --now "
          "systemd-resolved (нужен только на спицах)");
    }
    // The first complete spoke directory settles the question, as the answer is the same for the
    // rest.
    return;
  }
}

}  // namespace drovantis::agent
