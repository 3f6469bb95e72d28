/*
 * Reference-counts ufw rules, so that several users of one port share a single rule. A request is
 * checked first and then, under mu_, turned into a key whose count in refs_ decides whether the
 * ufw command runs: on the first allow and on the last removal. With on_ false a request that
 * passes the checks does nothing and leaves refs_ untouched. Each successful allow needs its own
 * removal with the same arguments.
 */
#include "internal/topo/topo.h"
#include "internal/base/gofmt.h"
#include "internal/firewall/firewall.h"
#include "internal/logx/logx.h"

namespace drovantis::firewall {
namespace {

// Interface and protocol reach ufw as arguments of their own; a word that
// ufw could read as an option or a different rule is refused.

bool PlainProto(std::string_view proto) {
  if (proto.empty()) return false;
  for (char c : proto) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

}  // namespace

Manager::Manager(std::unique_ptr<Cmd> cmd, bool on) : cmd_(std::move(cmd)), on_(on) {}

// The caller must hold mu_. run is called only when the key has no count yet, and the count is
// stored after it succeeds, so a failed command leaves no entry and the next allow tries again.
base::Status Manager::allowKey(const std::string& key, const std::function<base::Status()>& run) {
  if (auto it = refs_.find(key); it != refs_.end() && it->second > 0) {
    ++it->second;
    return base::Ok();
  }
  if (auto st = run(); !st) return st;
  refs_[key] = 1;
  return base::Ok();
}

// releaseKey drops one reference and tells whether it was the last one.
bool Manager::releaseKey(const std::string& key) {
  auto it = refs_.find(key);
  if (it == refs_.end() || it->second <= 0) return false;
  // After two allows of 443/tcp the count is 2: the first removal lowers it to 1 and returns
  // false, the second erases the entry and returns true.
  if (it->second > 1) {
    --it->second;
    return false;
  }
  refs_.erase(it);
  return true;
}

base::Status Manager::Allow(int port, const std::string& proto) {
  if (port <= 0) return base::Ok();
  if (!PlainProto(proto))
    return base::Fail(base::Errorf("ufw allow {}/{}: недопустимый протокол", port, base::Quote(proto)));
  std::lock_guard lock(mu_);
  if (!on_) return base::Ok();
  // The lock stays held while the command runs, so a second caller for the same port waits and
  // counts a rule that is really there.
  return allowKey(Key(port, proto), [&]() -> base::Status {
    if (auto st = cmd_->Allow(port, proto); !st)
      return base::Fail(base::Wrapf(st.error(), "ufw allow {}/{}: ", port, proto));
    logx::Infof("ufw: разрешён {}/{}", port, proto);
    return base::Ok();
  });
}

base::Status Manager::AllowOnIface(const std::string& iface, int port, const std::string& proto) {
  if (port <= 0 || iface.empty()) return base::Ok();
  if (!topo::ValidIfaceName(iface) || !PlainProto(proto)) {
    return base::Fail(base::Errorf("ufw allow in on {} {}/{}: недопустимое имя интерфейса или протокол",
                                   base::Quote(iface), port, base::Quote(proto)));
  }
  std::lock_guard lock(mu_);
  if (!on_) return base::Ok();
  return allowKey(KeyOnIface(iface, port, proto), [&]() -> base::Status {
    if (auto st = cmd_->AllowOnIface(iface, port, proto); !st) {
      return base::Fail(base::Wrapf(st.error(), "ufw allow in on {} {}/{}: ", iface, port, proto));
    }
    logx::Infof("ufw: разрешён {}/{} на {}", port, proto, iface);
    return base::Ok();
  });
}

void Manager::Remove(int port, const std::string& proto) {
  if (port <= 0) return;
  std::lock_guard lock(mu_);
  if (!on_ || !releaseKey(Key(port, proto))) return;
  (void)cmd_->Remove(port, proto);
  logx::Infof("ufw: снят {}/{}", port, proto);
}

void Manager::RemoveOnIface(const std::string& iface, int port, const std::string& proto) {
  if (port <= 0 || iface.empty()) return;
  std::lock_guard lock(mu_);
  if (!on_ || !releaseKey(KeyOnIface(iface, port, proto))) return;
  (void)cmd_->RemoveOnIface(iface, port, proto);
  logx::Infof("ufw: снят {}/{} на {}", port, proto, iface);
}

}  // namespace drovantis::firewall
