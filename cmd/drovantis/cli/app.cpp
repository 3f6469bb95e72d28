#include "cmd/drovantis/cli/app.h"

#include <map>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include "cmd/drovantis/cli/cmd.h"
#include "cmd/drovantis/cli/completion.h"
#include "cmd/drovantis/cli/command_table.h"
#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "internal/base/gofmt.h"
#include "internal/config/config.h"

namespace drovantis::client::cli {

namespace {

// One command of the parser with the storage its options parse into.
struct Node {
  const CommandSpec* spec = nullptr;  // null for the root and built-ins
  CLI::App* app = nullptr;
  Node* parent = nullptr;
  std::string path;
  OptLevel opts;
  std::map<std::string, CLI::Option*> optPtrs;
  ArgValues args;
  std::vector<std::unique_ptr<Node>> kids;
};

// The generated usage line shows each command's own argument text; a
// command with help lines of its own shows those instead.
class Formatter : public CLI::Formatter {
 public:
  std::map<const CLI::App*, const Node*> nodes;

  std::string make_usage(const CLI::App* app, std::string name) const override {
    auto it = nodes.find(app);
    if (it == nodes.end() || !it->second->spec) return CLI::Formatter::make_usage(app, name);
    const CommandSpec& s = *it->second->spec;
    if (!s.helpLines.empty()) {
      std::string text = "\n";
      for (const auto& l : s.helpLines) text += l + "\n";
      return text;
    }
    std::string line = "\nUsage: drovantis " + it->second->path;
    if (!s.subs.empty()) line += " SUBCOMMAND";
    line += " [OPTIONS]";
    if (!s.argsUsage.empty()) line += " " + s.argsUsage;
    return line + "\n";
  }
};

void addOption(Node& n, const OptSpec& o) {
  std::string names = "--" + o.name;
  if (!o.alias.empty()) names += ",-" + o.alias;
  OptValue& v = n.opts[o.name];
  v.kind = o.kind;
  CLI::Option* opt = nullptr;
  switch (o.kind) {
    case OptKind::Text:
      v.text = o.def;
      opt = n.app->add_option(names, v.text, o.usage);
      if (!o.def.empty()) opt->default_str(o.def);
      break;
    case OptKind::Int:
      v.integer = base::ParseInt(o.def).value_or(0);
      opt = n.app->add_option(names, v.integer, o.usage);
      opt->default_str(o.def);
      break;
    case OptKind::Switch:
      opt = n.app->add_flag(names, v.on, o.usage);
      break;
    case OptKind::TextList:
      opt = n.app->add_option(names, v.list, o.usage)->delimiter(',')->expected(1)->take_all();
      break;
  }
  n.optPtrs[o.name] = opt;
}

void addArgs(Node& n) {
  for (const ArgSpec& a : n.spec->args) {
    CLI::Option* opt = n.app->add_option(a.name, n.args[a.name], a.name);
    if (a.required) opt->required();
    // Without allow_extra_args(false) CLI11 lets the first positional of a
    // vector type swallow the words meant for the next one.
    if (!a.variadic) opt->expected(1)->allow_extra_args(false);
  }
}

void build(Node& parent, const CommandSpec& spec, Formatter& fmt) {
  auto node = std::make_unique<Node>();
  node->spec = &spec;
  node->parent = &parent;
  node->path = parent.path.empty() ? spec.name : parent.path + " " + spec.name;
  node->app = parent.app->add_subcommand(spec.name, spec.usage);
  fmt.nodes[node->app] = node.get();
  for (const auto& o : spec.opts) addOption(*node, o);
  addArgs(*node);
  for (const auto& s : spec.subs) build(*node, s, fmt);
  parent.kids.push_back(std::move(node));
}

// chosen walks down the parsed subcommands to the command that runs.
Node* chosen(Node& root) {
  Node* n = &root;
  for (;;) {
    Node* next = nullptr;
    for (auto& k : n->kids) {
      if (k->app->parsed()) next = k.get();
    }
    if (!next) return n;
    n = next;
  }
}

// settle records which options were written, from the command up to the
// root.
std::vector<const OptLevel*> levelsOf(Node* n) {
  std::vector<const OptLevel*> out;
  for (; n; n = n->parent) {
    for (auto& [name, opt] : n->optPtrs) n->opts[name].given = opt->count() > 0;
    out.push_back(&n->opts);
  }
  return out;
}

CLI::App* findHelpTarget(CLI::App* root, const std::vector<std::string>& words) {
  CLI::App* app = root;
  for (const auto& w : words) {
    try {
      app = app->get_subcommand(w);
    } catch (const CLI::OptionNotFound&) {
      return nullptr;
    }
  }
  return app;
}

// helpWords gives the words after "help" when it is the first command
// word (root options before it skipped), else nothing.
std::optional<std::vector<std::string>> helpWords(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) {
    bool takesValue = (args[i] == "--cluster" || args[i] == "--socket");
    i += takesValue ? 2 : 1;
  }
  if (i >= args.size() || args[i] != "help") return std::nullopt;
  std::vector<std::string> words;
  for (size_t j = i + 1; j < args.size(); j++) {
    if (!args[j].starts_with("-")) words.push_back(args[j]);
  }
  return words;
}

// listClusters prints the agent's clusters for the completion scripts;
// an agent that does not answer gives nothing.
void listClusters(const std::string& socket) {
  auto cl = api::Local::LocalConnect(socket);
  if (!cl) return;
  auto res = (*cl)->Call(base::Context::Background(), "list_clusters", base::Json::object());
  if (!res) return;
  for (const auto& c : render::getSlice(*res, "clusters")) render::out() << c << '\n';
}

}  // namespace

std::string socketDefault() { return config::Get(config::ClientLoad(), "DROVANTIS_SOCKET", kDefaultSocket); }

int Run(const std::vector<std::string>& args, std::ostream& errOut) {
  CLI::App app(kRootUsage, "drovantis");
  auto fmt = std::make_shared<Formatter>();
  app.formatter(fmt);
  app.set_version_flag("-v,--version", std::string("drovantis version ") + kVersion);
  // Root options may also follow the command words.
  app.fallthrough();

  Node root;
  root.app = &app;
  for (const auto& o : rootOptions(socketDefault())) addOption(root, o);
  for (const auto& c : commandTree()) build(root, c, *fmt);

  // help is answered before parsing (below): its words name a command and
  // the parser would otherwise take them as that command.
  app.add_subcommand("help", "справка по команде: help [команда...]");
  std::string shell;
  CLI::App* completion = app.add_subcommand("completion", "скрипт автодополнения для оболочки (bash|zsh)");
  completion->add_option("shell", shell, "bash|zsh")->required();
  CLI::App* clusters = app.add_subcommand(kClustersCommand, "");
  clusters->group("");

  if (auto words = helpWords(args)) {
    CLI::App* target = findHelpTarget(&app, *words);
    if (!target) {
      std::string joined;
      for (const auto& w : *words) joined += (joined.empty() ? "" : " ") + w;
      errOut << "help: неизвестная команда " << base::Quote(joined) << "\n";
      return 1;
    }
    render::out() << target->help();
    return 0;
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, render::out(), errOut);
    return code == 0 ? 0 : 1;
  }

  std::vector<const OptLevel*> rootLevels = levelsOf(&root);
  if (completion->parsed()) {
    std::string script = completionScript(shell, commandTree(), rootOptions(socketDefault()));
    if (script.empty()) {
      errOut << "completion: оболочка " << base::Quote(shell) << " не поддерживается (bash|zsh)\n";
      return 1;
    }
    render::out() << script;
    return 0;
  }
  if (clusters->parsed()) {
    Cmd cmd("", rootLevels, {}, base::Context::Background());
    listClusters(getStr(cmd, "socket"));
    return 0;
  }

  Node* n = chosen(root);
  if (!n->spec || !n->spec->action) {
    render::out() << n->app->help();
    return 0;
  }
  Cmd cmd(n->path, levelsOf(n), n->args, base::Context::Background());
  auto st = n->spec->action(cmd);
  render::out().flush();
  // An error without text is a failure already told (a ping that nobody
  // answered): the status alone.
  if (!st) {
    if (!st.error().Message().empty()) errOut << st.error().Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace drovantis::client::cli
