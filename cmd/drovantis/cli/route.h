// Which command a command line names and where each of its words goes.
// The command words lead down the tree to a command that runs; every word
// after it is one of that command's positionals, never another command, so
// a node, cluster or key may be named like any command.  An option goes to
// the innermost command on the path so far that declares it, so the root
// options may follow the command words and a command's own option of the
// same name wins over the root's.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/drovantis/cli/command_table.h"

namespace drovantis::client::cli {

// The commands of the framework beside the tree.
enum class Builtin { None, Help, Completion, Clusters };

// One command on the path with the option words routed to it, in order.
// A value of `--opt=value` (an empty one included) is split off into a word
// of its own, so that the empty value is a value and never takes the word
// that follows.
struct Level {
  const CommandSpec* spec = nullptr;  // null for the root
  std::string path;                   // "show nodes"; empty for the root
  std::vector<OptSpec> opts;
  std::vector<std::string> words;
};

struct Route {
  std::vector<Level> levels;  // the root first
  Builtin builtin = Builtin::None;
  // The positionals of the command reached, or the words after help.
  std::vector<std::string> positionals;
  bool help = false;     // -h/--help: the help of the command reached so far
  bool version = false;  // the root's -v/--version
  // The command reached runs: it has an action or is a builtin.
  bool runs() const;
};

// route walks args (without the program name).  A word that names no
// subcommand where one is expected throws CLI::ExtrasError; nothing else is
// checked here (the options' own parsers and assignArgs do that).
Route route(const std::vector<std::string>& args, const std::vector<OptSpec>& rootOpts,
            const std::vector<CommandSpec>& tree);

// assignArgs hands the positionals to the declared arguments in order: a
// missing required one throws CLI::RequiredError, more words than declared
// throw CLI::ExtrasError.
void assignArgs(const std::vector<ArgSpec>& declared, const std::vector<std::string>& words,
                std::map<std::string, std::vector<std::string>, std::less<>>& out);

// The declared arguments of the builtins (completion takes its shell).
const std::vector<ArgSpec>& builtinArgs(Builtin b);

}  // namespace drovantis::client::cli
