/*
 * Sorts the words of a command line in one pass from left to right. Router keeps the path reached
 * so far as a list of levels: a command word adds a level, an option word goes to the innermost
 * level that declares it, and at a leaf the other words become positionals. The resulting Route
 * still holds raw words; assignArgs then spreads the positionals over the declared arguments.
 * Because levels grow during the pass, an option can reach only commands named before it.
 */
#include "cmd/drovantis/cli/route.h"

#include <CLI/CLI.hpp>

#include "cmd/drovantis/cli/completion.h"

namespace drovantis::client::cli {

namespace {

// One option word taken apart: "--name", "--name=value" or "-xrest".
struct OptWord {
  bool isLong = false;
  std::string name;  // long name or the one-letter alias
  bool hasInline = false;
  std::string value;  // after "=" (long) or after the letter (short)
};

// A lone "-" counts as an ordinary word. The length check also lets splitOption and
// isNegativeNumber read the second character.
bool looksLikeOption(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// Splits at the first "=" only: "--out=a=b" gives out and "a=b", and "--out=" gives an inline
// empty value. "-n5" gives n and "5"; a bare "-n" has no inline value.
OptWord splitOption(const std::string& w) {
  OptWord o;
  if (w.starts_with("--")) {
    o.isLong = true;
    auto eq = w.find('=');
    o.name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (eq != std::string::npos) {
      o.hasInline = true;
      o.value = w.substr(eq + 1);
    }
  } else {
    o.name = w.substr(1, 1);
    o.value = w.substr(2);
    o.hasInline = !o.value.empty();
  }
  return o;
}

// findOption gives the innermost level on the path that declares the
// option, or -1.
int findOption(const std::vector<Level>& levels, const OptWord& o, const OptSpec** spec) {
  // The pointer put in spec aims into that level's opts, so it holds only until another level is
  // added. option adds words but no levels while using it.
  for (int i = int(levels.size()) - 1; i >= 0; i--) {
    for (const OptSpec& s : levels[size_t(i)].opts) {
      if (o.isLong ? s.name == o.name : (!s.alias.empty() && s.alias == o.name)) {
        *spec = &s;
        return i;
      }
    }
  }
  return -1;
}

const CommandSpec* findSub(const std::vector<CommandSpec>& subs, const std::string& name) {
  for (const CommandSpec& c : subs) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Builtin builtinNamed(const std::string& w) {
  if (w == "help") return Builtin::Help;
  if (w == "completion") return Builtin::Completion;
  if (w == kClustersCommand) return Builtin::Clusters;
  return Builtin::None;
}

class Router {
 public:
  Router(const std::vector<OptSpec>& rootOpts, const std::vector<CommandSpec>& tree) : subs_(&tree) {
    r_.levels.push_back(Level{nullptr, "", rootOpts, {}});
  }

  Route run(const std::vector<std::string>& args) {
    // Help or version ends the walk at once, so later words are not checked and cannot throw.
    for (size_t i = 0; i < args.size() && !r_.help && !r_.version; i++) {
      const std::string& w = args[i];
      // After help, command names are just collected, and words that look like options are
      // dropped.
      if (r_.builtin == Builtin::Help) {
        if (!looksLikeOption(w)) r_.positionals.push_back(w);
      } else if (onlyPositionals_) {
        positional(w);
      } else if (w == "--") {
        onlyPositionals_ = true;
      } else if (looksLikeOption(w) && !isNegativeNumber(w)) {
        i += option(w, i + 1 < args.size() ? &args[i + 1] : nullptr);
      } else {
        word(w);
      }
    }
    // Moves the result out, so a Router serves for one run.
    return std::move(r_);
  }

 private:
  // A word such as -5 is a value, not an option, unless a level declares
  // that letter.
  bool isNegativeNumber(const std::string& w) const {
    if (w[1] < '0' || w[1] > '9') return false;
    const OptSpec* s = nullptr;
    return findOption(r_.levels, splitOption(w), &s) < 0;
  }

  // option routes one option word; it gives 1 when it took the next word
  // as its value.
  size_t option(const std::string& w, const std::string* next) {
    OptWord o = splitOption(w);
    const OptSpec* spec = nullptr;
    int at = findOption(r_.levels, o, &spec);
    // The help and version names are tried only after the lookup fails, so a command that declares
    // one of them keeps it.
    if (at < 0) {
      if (o.isLong ? o.name == "help" : o.name == "h") {
        r_.help = true;
      } else if (o.isLong ? o.name == "version" : o.name == "v") {
        r_.version = true;
      } else {
        r_.levels.back().words.push_back(w);  // its parser reports it
      }
      return 0;
    }
    auto& words = r_.levels[size_t(at)].words;
    if (spec->kind == OptKind::Switch) {
      // A long switch with a value, such as --json=false, stays one word for its parser.
      if (o.isLong || !o.hasInline) {
        words.push_back(w);
        return 0;
      }
      // Short switches written together (-fn 5): one letter at a time.
      words.push_back("-" + o.name);
      // Each letter is looked up anew. For "-fn 5" the first call stores -f, and the second takes
      // "5" as the value of -n and returns 1, which makes run skip that word.
      return option("-" + o.value, next);
    }
    words.push_back(o.isLong ? "--" + o.name : "-" + o.name);
    if (o.hasInline) {
      words.push_back(o.value);
      return 0;
    }
    if (!next) return 0;  // its parser reports the missing value
    words.push_back(*next);
    return 1;
  }

  void word(const std::string& w) {
    if (atLeaf_) {
      positional(w);
      return;
    }
    // Builtins are recognised only as the first command word; deeper down "help" is looked up like
    // any other name.
    if (r_.levels.size() == 1) {
      if (Builtin b = builtinNamed(w); b != Builtin::None) {
        r_.builtin = b;
        r_.levels.push_back(Level{nullptr, w, {}, {}});
        atLeaf_ = true;
        return;
      }
    }
    const CommandSpec* c = findSub(*subs_, w);
    if (!c) throw CLI::ExtrasError(std::vector<std::string>{w});
    // This refers into levels, which push_back may move. The new Level is complete before that
    // happens, so parent must not be used after the next line.
    const std::string& parent = r_.levels.back().path;
    r_.levels.push_back(Level{c, parent.empty() ? c->name : parent + " " + c->name, c->opts, {}});
    subs_ = &c->subs;
    atLeaf_ = c->subs.empty();
  }

  void positional(const std::string& w) {
    if (!atLeaf_) throw CLI::ExtrasError(std::vector<std::string>{w});
    r_.positionals.push_back(w);
  }

  Route r_;
  // Subcommands that may follow at this point. It points into the caller's tree, as Level::spec
  // does, so the tree must outlive the Route.
  const std::vector<CommandSpec>* subs_;
  bool atLeaf_ = false;
  bool onlyPositionals_ = false;
};

}  // namespace

bool Route::runs() const {
  if (builtin != Builtin::None) return true;
  // Relies on the root level that Router always adds first. The root has no spec and a group has
  // no action, so neither runs.
  const Level& l = levels.back();
  return l.spec && l.spec->action;
}

Route route(const std::vector<std::string>& args, const std::vector<OptSpec>& rootOpts,
            const std::vector<CommandSpec>& tree) {
  return Router(rootOpts, tree).run(args);
}

void assignArgs(const std::vector<ArgSpec>& declared, const std::vector<std::string>& words,
                std::map<std::string, std::vector<std::string>, std::less<>>& out) {
  size_t next = 0;
  for (const ArgSpec& a : declared) {
    // Creates the entry even when no word is left, so an absent optional argument maps to an empty
    // list.
    auto& values = out[a.name];
    if (a.variadic) {
      // Takes all remaining words, so a variadic argument must be declared last.
      values.assign(words.begin() + long(next), words.end());
      next = words.size();
    } else if (next < words.size()) {
      values.push_back(words[next++]);
    } else if (a.required) {
      throw CLI::RequiredError(a.name);
    }
  }
  // With words a, b, c and one declared argument, next is 1 and the list passed on is c, b.
  if (next < words.size()) {
    // The framework's message joins its list back to front.
    throw CLI::ExtrasError(std::vector<std::string>(words.rbegin(), words.rend() - long(next)));
  }
}

// Help declares nothing although its words land in positionals, so passing those to assignArgs
// would throw.
const std::vector<ArgSpec>& builtinArgs(Builtin b) {
  static const std::vector<ArgSpec> none;
  static const std::vector<ArgSpec> shell = {{"shell", true, false}};
  return b == Builtin::Completion ? shell : none;
}

}  // namespace drovantis::client::cli
