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
    subs += fmt::format("    \"{}\") echo \"{}\" ;;\n", l.path, join(l.subs));
    opts += fmt::format("    \"{}\") echo \"{}{}\" ;;\n", l.path, join(l.opts), rootOpts);
  }
  subs += "  esac\n}\n";
  opts += "  esac\n}\n";
  for (const auto& o : valueOpts) valueOptsPattern += (valueOptsPattern.empty() ? "" : "|") + o;
  return subs + opts;
}

constexpr const char* kBashBody = R"SH(_drovantis() {
  local cur prev cmdpath w i skip=0
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  cmdpath=""
  for ((i=1; i<COMP_CWORD; i++)); do
    w="${COMP_WORDS[i]}"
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
    --cluster) COMPREPLY=( $(compgen -W "$(drovantis @CLUSTERS@ 2>/dev/null)" -- "$cur") ); return ;;
    --socket|--out|--file|--cluster-config) COMPREPLY=( $(compgen -f -- "$cur") ); return ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=( $(compgen -W "$(_drovantis_opts "$cmdpath")" -- "$cur") )
  else
    COMPREPLY=( $(compgen -W "$(_drovantis_subs "$cmdpath")" -- "$cur") )
  fi
}
complete -F _drovantis drovantis
)SH";

constexpr const char* kZshBody = R"SH(_drovantis() {
  local cur prev cmdpath w i skip=0
  cur="${words[CURRENT]}"
  prev="${words[CURRENT-1]}"
  cmdpath=""
  for ((i=2; i<CURRENT; i++)); do
    w="${words[i]}"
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
    --cluster) compadd -- ${(f)"$(drovantis @CLUSTERS@ 2>/dev/null)"}; return ;;
    --socket|--out|--file|--cluster-config) _files; return ;;
  esac
  if [[ "$cur" == -* ]]; then
    compadd -- ${=$(_drovantis_opts "$cmdpath")}
  else
    compadd -- ${=$(_drovantis_subs "$cmdpath")}
  fi
}
compdef _drovantis drovantis
)SH";

std::string fill(std::string body, const std::string& valueOpts) {
  auto put = [&](const std::string& key, const std::string& value) {
    for (size_t p = body.find(key); p != std::string::npos; p = body.find(key, p + value.size())) {
      body.replace(p, key.size(), value);
    }
  };
  put("@VALUEOPTS@", valueOpts);
  put("@CLUSTERS@", kClustersCommand);
  return body;
}

}  // namespace

std::string completionScript(const std::string& shell, const std::vector<CommandSpec>& tree,
                             const std::vector<OptSpec>& root) {
  std::string valueOpts;
  std::string fns = lookupFunctions(tree, root, valueOpts);
  if (shell == "bash") {
    return "# bash completion for drovantis: source <(drovantis completion bash)\n" + fns +
           fill(kBashBody, valueOpts);
  }
  if (shell == "zsh") {
    return "#compdef drovantis\n# zsh completion for drovantis: source <(drovantis completion zsh)\n" + fns +
           fill(kZshBody, valueOpts);
  }
  return "";
}

}  // namespace drovantis::client::cli
