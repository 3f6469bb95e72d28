/*
 * Drives the ufw program through a base::Runner and decides whether rules are managed at all.
 * Detect reads the mode, asks Enabled for the state of ufw and builds a Manager around a command
 * object, which turns each request into a ufw argument list. The runner is held by reference all
 * the way down, so it must outlive the Manager.
 */
#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/firewall/firewall.h"
#include "internal/logx/logx.h"

namespace drovantis::firewall {
namespace {

class realCmd final : public Cmd {
 public:
  explicit realCmd(base::Runner& r) : r_(r) {}

  base::Status Allow(int port, const std::string& proto) override {
    return Run({"allow", fmt::format("{}/{}", port, proto)});
  }
  base::Status AllowOnIface(const std::string& iface, int port, const std::string& proto) override {
    return Run({"allow", "in", "on", iface, "to", "any", "port", std::to_string(port), "proto", proto});
  }
  // Removal is best effort: the outcome of the command is dropped and Ok comes back even when ufw
  // refuses.
  base::Status Remove(int port, const std::string& proto) override {
    (void)Run({"delete", "allow", fmt::format("{}/{}", port, proto)});
    return base::Ok();
  }
  base::Status RemoveOnIface(const std::string& iface, int port, const std::string& proto) override {
    (void)Run({"delete", "allow", "in", "on", iface, "to", "any", "port", std::to_string(port), "proto", proto});
    return base::Ok();
  }

 private:
  base::Status Run(const std::vector<std::string>& args) {
    auto out = r_.Output(UfwPath(), args);
    if (!out) return base::Fail(out.error());
    return base::Ok();
  }

  base::Runner& r_;
};

}  // namespace

std::unique_ptr<Cmd> NewRealCmd(base::Runner& runner) { return std::make_unique<realCmd>(runner); }

bool Available() {
  return !base::LookPath("ufw").empty() || base::FileExists("/usr/sbin/ufw") || base::FileExists("/sbin/ufw");
}

std::string UfwPath() {
  if (base::FileExists("/usr/sbin/ufw")) return "/usr/sbin/ufw";
  if (base::FileExists("/sbin/ufw")) return "/sbin/ufw";
  return "ufw";
}

bool Enabled(base::Runner& runner) {
  if (!Available()) return false;
  auto res = runner.Run(UfwPath(), {"status"});
  // A status command that fails counts as not enabled.
  return res && StatusActive(res->out);
}

// The first line that begins with "Status:" decides. The text after those 7 characters is compared
// word by word, so "Status: active" matches and "Status: inactive" does not; a substring search
// for "active" would accept both.
bool StatusActive(std::string_view output) {
  for (const auto& raw : base::Split(output, "\n")) {
    auto line = base::TrimSpace(raw);
    if (!base::HasPrefix(line, "Status:")) continue;
    auto rest = base::TrimSpace(line.substr(7));
    for (const auto& word : base::Split(rest, " ")) {
      if (word == "active") return true;
    }
    return false;
  }
  return false;
}

std::unique_ptr<Manager> Detect(std::string_view mode, base::Runner& runner) {
  // This mode skips the status query, and a Manager built with false never reaches the command
  // object from its allow and remove methods.
  if (base::TrimSpace(mode) == "off") {
    logx::Infof("ufw: DROVANTIS_UFW=off — правила не трогаю");
    return std::make_unique<Manager>(NewRealCmd(runner), false);
  }
  bool on = Enabled(runner);
  if (on) {
    logx::Infof("ufw: активен — разрешаю порты drovantis автоматически");
  } else {
    logx::Infof("ufw: не активен (правила не нужны)");
  }
  return std::make_unique<Manager>(NewRealCmd(runner), on);
}

}  // namespace drovantis::firewall
