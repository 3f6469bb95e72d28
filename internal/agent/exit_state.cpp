// The agent-wide exit intent and the exit state record.  No profile is
// running in this build, so the state is that of a node with no exit
// candidates.
#include <chrono>
#include <mutex>

#include "internal/agent/agent.h"
#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

std::mutex g_pubMu;
std::string g_lastPub;
std::once_flag g_engineOnce;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// exitKnownKeys: the pool keys offered by running profiles.
std::vector<std::string> exitKnownKeys() { return {}; }

void markPublished(const base::Json& m) {
  auto text = base::EncodeJSON(m);
  if (!text) return;
  std::lock_guard<std::mutex> lk(g_pubMu);
  g_lastPub = *text;
}

void exitPublishIfChanged() {
  base::Json m = ExitStateNow();
  auto text = base::EncodeJSON(m);
  if (!text) return;
  {
    std::lock_guard<std::mutex> lk(g_pubMu);
    if (*text == g_lastPub) return;
    g_lastPub = *text;
  }
  Publish("exit.state", m);
}

}  // namespace

base::Json ExitStateNow() {
  return base::Json{{"on", false},
                    {"preferred", ""},
                    {"active", ""},
                    {"applied", ""},
                    {"tunneled", false},
                    {"reason", "exit выключен"},
                    {"hint", ""},
                    {"candidates", base::Json::array()},
                    {"ts", NowUnix()},
                    {"internet_addr", ""},
                    {"internet_ok", false},
                    {"internet_at", 0},
                    {"internet_ok_at", 0}};
}

base::Result<base::Json> ExitControl(const base::Json& params) {
  bool has_on = params.is_object() && params.contains("on") && params.at("on").is_boolean();
  bool has_pref = params.is_object() && params.contains("preferred") && params.at("preferred").is_string();
  if (!has_on && !has_pref) return base::Failf("exit_control: нужен on или preferred");
  if (has_pref) {
    std::string pref(base::TrimSpace(params.at("preferred").get<std::string>()));
    if (!pref.empty()) {
      auto slash = pref.find('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 == pref.size()) {
        return base::Failf("exit: preferred нужен в формате cluster/name");
      }
      auto known = exitKnownKeys();
      if (std::find(known.begin(), known.end(), pref) == known.end()) {
        return base::Failf("exit: узел {} не в списке выходов", base::Quote(pref));
      }
    }
  }
  // With no running profile there is nobody to take the choice and no hub
  // to push it to, so the intent is complete at once.
  base::Json m = ExitStateNow();
  Publish("exit.state", m);
  markPublished(m);
  return m;
}

void exitEngineStart() {
  std::call_once(g_engineOnce, [] {
    base::GoDetached("exit-engine", [] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        exitPublishIfChanged();
      }
    });
  });
}

}  // namespace drovantis::agent
