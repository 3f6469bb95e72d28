// The profile scan loop: it lists <data dir>/clusters every 2 seconds and
// starts one spoke loop per new complete profile directory.  One scan is
// exposed for tests; SpokeScanLoop (agent.h) runs them.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/profile/exit_params.h"
#include "internal/agent/profile/profile.h"
#include "internal/api/local/handler.h"
#include "internal/base/tasks.h"

namespace drovantis::agent {

// isServerDir: a hub server program's cluster directory (a regular
// state.db and one of server.addr, node.name, iface missing).
bool isServerDir(const std::string& dir);

// The seen set: names whose profile was loaded and started.
struct ScanState {
  std::set<std::string> seen;
  // Drops names no longer listed (logged) and names whose profile was
  // shut down for good.
  void forgetGone(const std::vector<std::string>& names);
};

// What one scan needs.  startLoop runs a started profile's loop on a task
// of its own and calls wg->Done() when it returns; scanOnce has already
// added one to wg for it.  When startLoop fails (no task to be had) the
// profile is dropped again and loaded anew at the next scan.
struct ScanEnv {
  std::string dataDir;
  std::string dataplane;
  ExitParams exit;
  std::shared_ptr<api::LocalHandlerImpl> handler;
  base::WaitGroup* wg = nullptr;
  std::function<base::Status(const SpokeProfilePtr&)> startLoop;
};

void scanOnce(ScanState& st, const ScanEnv& env);

}  // namespace drovantis::agent
