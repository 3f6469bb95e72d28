#include "cmd/drovantis/cli/app.h"

#include <map>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "cmd/drovantis/cli/cmd.h"
#include "cmd/drovantis/cli/command_table.h"
#include "cmd/drovantis/cli/completion.h"
#include "cmd/drovantis/cli/echo.h"
#include "cmd/drovantis/cli/route.h"
#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "internal/base/gofmt.h"
#include "internal/config/config.h"

namespace drovantis::client::cli {

namespace {

// One command of the help tree with the storage its options bind to.
struct Node {
  const CommandSpec* spec = nullptr;  // null for the root and built-ins
  CLI::App* app = nullptr;
  Node* parent = nullptr;
  std::string path;
  OptLevel opts;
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

// addOption binds one declared option of app to its value in opts.
CLI::Option* addOption(CLI::App& app, OptLevel& opts, const OptSpec& o) {
  std::string names = "--" + o.name;
  if (!o.alias.empty()) names += ",-" + o.alias;
  OptValue& v = opts[o.name];
  v.kind = o.kind;
  CLI::Option* opt = nullptr;
  switch (o.kind) {
    case OptKind::Text:
      v.text = o.def;
      opt = app.add_option(names, v.text, o.usage);
      if (!o.def.empty()) opt->default_str(o.def);
      break;
    case OptKind::Int:
      v.integer = base::ParseInt(o.def).value_or(0);
      opt = app.add_option(names, v.integer, o.usage);
      opt->default_str(o.def);
      break;
    case OptKind::Switch: opt = app.add_flag(names, v.on, o.usage); break;
    case OptKind::TextList:
      opt = app.add_option(names, v.list, o.usage)->delimiter(',')->expected(1)->take_all();
      break;
  }
  return opt;
}

// The help tree: the whole command tree as the framework's subcommands,
// made only to print help, never to parse a command line.
void addArgs(Node& n) {
  for (const ArgSpec& a : n.spec->args) {
    CLI::Option* opt = n.app->add_option(a.name, n.args[a.name], a.name);
    if (a.required) opt->required();
    if (!a.variadic) opt->expected(1);
  }
}

void build(Node& parent, const CommandSpec& spec, Formatter& fmt) {
  auto node = std::make_unique<Node>();
  node->spec = &spec;
  node->parent = &parent;
  node->path = parent.path.empty() ? spec.name : parent.path + " " + spec.name;
  node->app = parent.app->add_subcommand(spec.name, spec.usage);
  fmt.nodes[node->app] = node.get();
  for (const auto& o : spec.opts) addOption(*node->app, node->opts, o);
  addArgs(*node);
  for (const auto& s : spec.subs) build(*node, s, fmt);
  parent.kids.push_back(std::move(node));
}

// printHelp prints the help of the command that words name: 0, or 1 after
// an error line when they name none.
int printHelp(const std::vector<std::string>& words, const std::vector<OptSpec>& rootOpts, std::ostream& errOut) {
  CLI::App app(kRootUsage, "drovantis");
  auto fmt = std::make_shared<Formatter>();
  app.formatter(fmt);
  app.set_version_flag("-v,--version", std::string("drovantis version ") + kVersion);
  Node root;
  root.app = &app;
  for (const auto& o : rootOpts) addOption(app, root.opts, o);
  for (const auto& c : commandTree()) build(root, c, *fmt);
  app.add_subcommand("help", "справка по команде: help [команда...]");
  std::string shell;
  app.add_subcommand("completion", "скрипт автодополнения для оболочки (bash|zsh)")
      ->add_option("shell", shell, "bash|zsh")
      ->required();
  app.add_subcommand(kClustersCommand, "")->group("");

  CLI::App* target = &app;
  for (const auto& w : words) {
    try {
      target = target->get_subcommand(w);
    } catch (const CLI::OptionNotFound&) {
      std::string joined;
      for (const auto& x : words) joined += (joined.empty() ? "" : " ") + x;
      errOut << safeEcho("help: неизвестная команда " + base::Quote(clipArg(joined)), words) << "\n";
      return 1;
    }
  }
  render::out() << target->help();
  return 0;
}

// parseOptions parses the option words routed to one level into opts and
// records which of them were written.
void parseOptions(const Level& level, OptLevel& opts) {
  CLI::App parser;
  parser.set_help_flag();
  std::map<std::string, CLI::Option*> given;
  for (const auto& o : level.opts) given[o.name] = addOption(parser, opts, o);
  std::vector<std::string> reversed(level.words.rbegin(), level.words.rend());
  parser.parse(reversed);
  for (auto& [name, opt] : given) opts[name].given = opt->count() > 0;
}

std::vector<std::string> pathWords(const Route& r) {
  std::vector<std::string> words;
  for (const Level& l : r.levels) {
    if (l.spec) words.push_back(l.spec->name);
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
  // The framework's app here only formats usage errors: nothing of the
  // tree is set up beyond the options on the path of the command that runs.
  CLI::App app(kRootUsage, "drovantis");
  std::vector<OptLevel> opts;
  Route r;
  ArgValues argValues;
  try {
    r = route(args, rootOptions(""), commandTree());
    if (r.version) {
      render::out() << "drovantis version " << kVersion << "\n";
      return 0;
    }
    // The socket's default reads the client files: only once it can matter.
    r.levels.front().opts = rootOptions(socketDefault());
    if (r.help || r.builtin == Builtin::Help) {
      return printHelp(r.help ? pathWords(r) : r.positionals, r.levels.front().opts, errOut);
    }
    // Options are parsed before a group's help is shown, so that a word no
    // level declares is a usage error there too.
    opts.resize(r.levels.size());
    for (size_t i = 0; i < r.levels.size(); i++) parseOptions(r.levels[i], opts[i]);
    if (!r.runs()) return printHelp(pathWords(r), r.levels.front().opts, errOut);
    const Level& leaf = r.levels.back();
    assignArgs(leaf.spec ? leaf.spec->args : builtinArgs(r.builtin), r.positionals, argValues);
  } catch (const CLI::ParseError& e) {
    // The parser's messages repeat the argument they refuse.
    std::ostringstream err;
    int code = app.exit(e, render::out(), err);
    errOut << safeEcho(err.str(), args);
    return code == 0 ? 0 : 1;
  }

  std::vector<const OptLevel*> levels;  // innermost first
  for (auto it = opts.rbegin(); it != opts.rend(); ++it) levels.push_back(&*it);
  Cmd cmd(r.levels.back().path, levels, argValues, base::Context::Background());
  if (r.builtin == Builtin::Completion) {
    std::string shell = cmd.Arg("shell");
    std::string script = completionScript(shell, commandTree(), r.levels.front().opts);
    if (script.empty()) {
      errOut << safeEcho("completion: оболочка " + base::Quote(clipArg(shell)) + " не поддерживается (bash|zsh)", args)
             << "\n";
      return 1;
    }
    render::out() << script;
    return 0;
  }
  if (r.builtin == Builtin::Clusters) {
    listClusters(getStr(cmd, "socket"));
    return 0;
  }
  auto st = r.levels.back().spec->action(cmd);
  render::out().flush();
  // An error without text is a failure already told (a ping that nobody
  // answered): the status alone.
  if (!st) {
    if (!st.error().Message().empty()) errOut << safeEcho(st.error().Message(), args) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace drovantis::client::cli
