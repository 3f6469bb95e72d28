// ufw openings for the agent's own ports, reference-counted per rule so
// that several profiles can share one opening.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/command.h"
#include "internal/base/error.h"

namespace drovantis::firewall {

// Cmd runs the ufw commands of one opening or removal.
class Cmd {
 public:
  virtual ~Cmd() = default;
  virtual base::Status Allow(int port, const std::string& proto) = 0;
  virtual base::Status AllowOnIface(const std::string& iface, int port, const std::string& proto) = 0;
  // Removals report success whatever ufw answered: the count is gone.
  virtual base::Status Remove(int port, const std::string& proto) = 0;
  virtual base::Status RemoveOnIface(const std::string& iface, int port, const std::string& proto) = 0;
};

// NewRealCmd runs ufw (UfwPath) through the runner.
std::unique_ptr<Cmd> NewRealCmd(base::Runner& runner);

class Manager {
 public:
  // on false makes every operation a no-op.
  Manager(std::unique_ptr<Cmd> cmd, bool on);

  base::Status Allow(int port, const std::string& proto);
  base::Status AllowOnIface(const std::string& iface, int port, const std::string& proto);
  void Remove(int port, const std::string& proto);
  void RemoveOnIface(const std::string& iface, int port, const std::string& proto);

  bool On() const { return on_; }

 private:
  base::Status allowKey(const std::string& key, const std::function<base::Status()>& run);
  bool releaseKey(const std::string& key);

  std::unique_ptr<Cmd> cmd_;
  bool on_;
  std::mutex mu_;
  std::map<std::string, int> refs_;
};

// Detect builds the manager for a DROVANTIS_UFW mode: "off" (after
// trimming) leaves ufw alone; anything else follows whether ufw is active.
std::unique_ptr<Manager> Detect(std::string_view mode, base::Runner& runner = base::DefaultRunner());

// Available: ufw is on the search path or in /usr/sbin or /sbin.
bool Available();
// UfwPath: /usr/sbin/ufw, else /sbin/ufw, else the bare name.
std::string UfwPath();
// Enabled runs ufw status and reads it with StatusActive.
bool Enabled(base::Runner& runner);
// StatusActive: the first "Status:" line holds the word "active".
bool StatusActive(std::string_view output);

// Rule keys: "51820/udp" and "51999/udp@drovantis0".
std::string Key(int port, std::string_view proto);
std::string KeyOnIface(std::string_view iface, int port, std::string_view proto);

struct PortProto {
  int port = 0;
  std::string proto;
};
struct IfacePortProto {
  std::string iface;
  int port = 0;
  std::string proto;
};
// SplitKey: "51820/udp" -> 51820, "udp"; a key without "/" gives 0, "".
PortProto SplitKey(std::string_view key);
// SplitKeyOnIface: "51999/udp@drovantis0" -> drovantis0, 51999, "udp"; a
// key without "@" gives "", 0, "".
IfacePortProto SplitKeyOnIface(std::string_view key);

}  // namespace drovantis::firewall
