// What a running action sees of its command line, and the routines that
// every action shares: option readers, the connection to the agent,
// forwarding with the selected cluster and the target clusters of a
// multi-cluster view.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/drovantis/cli/command_table.h"
#include "internal/api/local/local_client.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

namespace drovantis::client::cli {

// The value of one declared option after parsing.
struct OptValue {
  OptKind kind = OptKind::Text;
  std::string text;
  int64_t integer = 0;
  bool on = false;
  std::vector<std::string> list;
  bool given = false;  // written on the command line
};
using OptLevel = std::map<std::string, OptValue, std::less<>>;
using ArgValues = std::map<std::string, std::vector<std::string>, std::less<>>;

class Cmd {
 public:
  Cmd(std::string path, std::vector<const OptLevel*> levels, ArgValues args,
      base::ContextPtr ctx)
      : path_(std::move(path)), levels_(std::move(levels)), args_(std::move(args)), ctx_(std::move(ctx)) {}

  // The command words, such as "show nodes".
  const std::string& Path() const { return path_; }
  const base::ContextPtr& Ctx() const { return ctx_; }

  // The option as seen from the command: its own options first, then its
  // parents'; nullptr when no level declares it.
  const OptValue* Find(std::string_view name) const;
  // Given tells whether the option nearest to the command was written.
  bool Given(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  std::vector<std::string> List(std::string_view name) const;
  // Arg gives a positional argument (empty when absent); Args the values of
  // a variadic one.
  std::string Arg(std::string_view name) const;
  std::vector<std::string> Args(std::string_view name) const;

 private:
  std::string path_;
  std::vector<const OptLevel*> levels_;  // innermost first
  ArgValues args_;
  base::ContextPtr ctx_;
};

// getStr and getBool: the text or switch value, empty or off when the
// option is unknown or of another kind.
std::string getStr(const Cmd& cmd, std::string_view name);
bool getBool(const Cmd& cmd, std::string_view name);

// localFor opens the connection to the socket of --socket:
// "локальный демон недоступен: ..." when it cannot.
base::Result<std::unique_ptr<api::Local>> localFor(const Cmd& cmd, api::LocalLimits limits = {});

// fwdAdmin adds --cluster (when set) to args as "__cluster" and forwards
// the hub method through the agent.
base::Result<base::Json> fwdAdmin(const Cmd& cmd, api::Local& cl, const std::string& method,
                                  base::Json args);

// Targets of a multi-cluster view: --cluster alone (multi off), else the
// agent's list_clusters (multi when more than one).
struct Targets {
  std::vector<std::string> clusters;
  bool multi = false;
};
base::Result<Targets> resolveClusters(const Cmd& cmd, api::Local& cl);

// notBuilt is the action of commands that this client does not carry yet.
base::Status notBuilt(Cmd& cmd);

}  // namespace drovantis::client::cli
