/*
 * Turns the command tree into the text of a shell script. lookupFunctions flattens the tree into
 * one Level per command path, prints the levels as two case tables (subcommands and options) and
 * gathers the options that take a value. fill then sets one shell's pieces into the shared body.
 * When the script runs, that body walks the words before the cursor, skips option values, grows
 * cmdpath while words name subcommands, and asks the two tables what to offer at that path.
 */
#include "cmd/drovantis/cli/completion.h"

#include <set>

#include <fmt/format.h>

namespace drovantis::client::cli {

namespace {

struct Level {
  std::string path;
  std::vector<std::string> subs;
  std::vector<std::string> opts;
};

// Walks the tree depth first and adds a parent before its children. Path "cluster" and child
// "config" give "cluster config", the same form in which the script builds cmdpath, so the two
// must keep the single space between words. valueOpts is one set for the whole tree: an option
// name that takes a value in one command has the word after it skipped under all of them.
void collect(const std::vector<CommandSpec>& cmds, const std::string& path, std::vector<Level>& out,
             std::set<std::string>& valueOpts) {
  for (const auto& c : cmds) {
    std::string p = path.empty() ? c.name : path + " " + c.name;
    Level l{p, {}, {"--help"}};
    for (const auto& s : c.subs) l.subs.push_back(s.name);
    for (const auto& o : c.opts) {
      l.opts.push_back("--" + o.name);
      if (!o.alias.empty()) l.opts.push_back("-" + o.alias);
      if (o.kind != OptKind::Switch) {
        valueOpts.insert("--" + o.name);
        if (!o.alias.empty()) valueOpts.insert("-" + o.alias);
      }
    }
    out.push_back(l);
    collect(c.subs, p, out, valueOpts);
  }
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : " ") + e;
  return s;
}

// The two lookup functions both shells share: the subcommands and the
// options of a command path.
std::string lookupFunctions(const std::vector<CommandSpec>& tree, const std::vector<OptSpec>& root,
                            std::string& valueOptsPattern) {
  std::vector<Level> levels;
  std::set<std::string> valueOpts;
  // The root has no CommandSpec; its empty path matches cmdpath before the first command word. The
  // builtins completion and help are not in the tree either, so their words are added by hand here
  // and below.
  Level top{"", {}, {"--help", "--version"}};
  for (const auto& c : tree) top.subs.push_back(c.name);
  top.subs.push_back("completion");
  top.subs.push_back("help");
  levels.push_back(top);
  collect(tree, "", levels, valueOpts);
  levels.push_back({"completion", {"bash", "zsh"}, {"--help"}});
  std::string rootOpts;
  for (const auto& o : root) {
    rootOpts += " --" + o.name;
    if (o.kind != OptKind::Switch) valueOpts.insert("--" + o.name);
  }
  std::string subs = "_drovantis_subs() {\n  case \"$1\" in\n";
  std::string opts = "_drovantis_opts() {\n  case \"$1\" in\n";
  for (const auto& l : levels) {
    // Paths and names go between double quotes in the script without escaping, so they must hold
    // no quote, dollar sign or backquote.
    subs += fmt::format("    \"{}\") echo \"{}\" ;;\n", l.path, join(l.subs));
    opts += fmt::format("    \"{}\") echo \"{}{}\" ;;\n", l.path, join(l.opts), rootOpts);
  }
  subs += "  esac\n}\n";
  opts += "  esac\n}\n";
  // The set joins to a case pattern such as --allowed-ips|--cluster|...|-n. An arm matches whole
  // words, so "--out file" skips the word after it, while "--out=file" falls through to the -* arm
  // and skips nothing more.
  for (const auto& o : valueOpts) valueOptsPattern += (valueOptsPattern.empty() ? "" : "|") + o;
  return subs + opts;
}

// The completion function, written once: what the shells do differently
// (where the words are, from which word the command starts, how a list is
// offered and the function registered) comes in through the @NAME@ keys.
constexpr const char* kBody = R"SH(_drovantis() {
  local cur prev cmdpath w i skip=0
  cur="${@WORDS@[@CWORD@]}"
  prev="${@WORDS@[@CWORD@-1]}"
  cmdpath=""
  for ((i=@FIRST@; i<@CWORD@; i++)); do
    w="${@WORDS@[i]}"
    if ((skip)); then skip=0; continue; fi
    case "$w" in
      @VALUEOPTS@) skip=1; continue ;;
      -*) continue ;;
    esac
    if [[ " $(_drovantis_subs "$cmdpath") " == *" $w "* ]]; then
      cmdpath="${cmdpath:+$cmdpath }$w"
    fi
  done
  case "$prev" in
    --cluster) @OFFER_CLUSTERS@; return ;;
    --socket|--out|--file|--cluster-config) @OFFER_FILES@; return ;;
  esac
  if [[ "$cur" == -* ]]; then
    @OFFER_OPTS@
  else
    @OFFER_SUBS@
  fi
}
@REGISTER@ _drovantis drovantis
)SH";

// Shell is one shell's part of the body; in offer, @LIST@ stands for the
// command whose words are offered.
struct Shell {
  const char* words;
  const char* cword;
  // Index of the first word after the program name: bash counts COMP_WORDS from 0 and zsh counts
  // words from 1, hence 1 and 2.
  const char* first;
  const char* offer;
  const char* offerClusters;
  const char* offerFiles;
  const char* registerFn;
};

constexpr Shell kBash{"COMP_WORDS",
                      "COMP_CWORD",
                      "1",
                      R"SH(COMPREPLY=( $(compgen -W "$(@LIST@)" -- "$cur") ))SH",
                      R"SH(COMPREPLY=( $(compgen -W "$(drovantis @CLUSTERS@ 2>/dev/null)" -- "$cur") ))SH",
                      R"SH(COMPREPLY=( $(compgen -f -- "$cur") ))SH",
                      "complete -F"};

// zsh does not split a plain expansion into words, so ${= } splits the list at blanks and ${(f) }
// splits the cluster names at line ends. compadd does its own matching against the current word,
// where bash passes $cur to compgen.
constexpr Shell kZsh{"words",
                     "CURRENT",
                     "2",
                     R"SH(compadd -- ${=$(@LIST@)})SH",
                     R"SH(compadd -- ${(f)"$(drovantis @CLUSTERS@ 2>/dev/null)"})SH",
                     "_files",
                     "compdef"};

// Replaces each occurrence of key. The search goes on behind the inserted value, so a value that
// holds its own key cannot loop.
void put(std::string& text, const std::string& key, const std::string& value) {
  for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + value.size())) {
    text.replace(p, key.size(), value);
  }
}

std::string fill(const Shell& sh, const std::string& valueOpts) {
  auto offer = [&](const std::string& list) {
    std::string o = sh.offer;
    put(o, "@LIST@", list);
    return o;
  };
  std::string body = kBody;
  put(body, "@WORDS@", sh.words);
  put(body, "@CWORD@", sh.cword);
  put(body, "@FIRST@", sh.first);
  put(body, "@OFFER_CLUSTERS@", sh.offerClusters);
  put(body, "@OFFER_FILES@", sh.offerFiles);
  put(body, "@OFFER_OPTS@", offer(R"SH(_drovantis_opts "$cmdpath")SH"));
  put(body, "@OFFER_SUBS@", offer(R"SH(_drovantis_subs "$cmdpath")SH"));
  put(body, "@REGISTER@", sh.registerFn);
  put(body, "@VALUEOPTS@", valueOpts);
  // Must come after @OFFER_CLUSTERS@, whose value brings the @CLUSTERS@ key into the body.
  put(body, "@CLUSTERS@", kClustersCommand);
  return body;
}

}  // namespace

std::string completionScript(const std::string& shell, const std::vector<CommandSpec>& tree,
                             const std::vector<OptSpec>& root) {
  std::string valueOpts;
  // Fills valueOpts as a side result, so it has to run before fill.
  std::string fns = lookupFunctions(tree, root, valueOpts);
  if (shell == "bash") {
    return "# bash completion for drovantis: source <(drovantis completion bash)\n" + fns + fill(kBash, valueOpts);
  }
  if (shell == "zsh") {
    // zsh looks for the #compdef tag on the first line when it autoloads a completion file, so
    // nothing may be put before it.
    return "#compdef drovantis\n# zsh completion for drovantis: source <(drovantis completion zsh)\n" + fns +
           fill(kZsh, valueOpts);
  }
  return "";
}

}  // namespace drovantis::client::cli
