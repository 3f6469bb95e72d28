// drovantis-docgen <text> [<agent path>] --out <file>
//   text: commands, configuration, unit (needs the installed agent's path),
//   bash or zsh; the file is written whole or not at all.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/drovantis-docgen/docgen.h"
#include "internal/base/files.h"

namespace {

int Usage() {
  std::fputs("usage: drovantis-docgen commands|configuration|bash|zsh|unit <agent path> --out <file>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The texts describe the Linux build, whatever shell runs the generator.
  unsetenv("OSTYPE");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return Usage();
  const std::string& what = args[0];
  std::string text;
  size_t next = 1;
  if (what == "commands")
    text = drovantis::docgen::CommandsDoc();
  else if (what == "configuration")
    text = drovantis::docgen::ConfigurationDoc();
  else if (what == "bash" || what == "zsh")
    text = drovantis::docgen::CompletionScript(what);
  else if (what == "unit" && args.size() == 4)
    text = drovantis::docgen::PackagedUnit(args[next++]);
  else
    return Usage();
  if (args.size() != next + 2) return Usage();
  const std::string& mode = args[next];
  const std::string& file = args[next + 1];
  if (mode != "--out") return Usage();
  if (auto st = drovantis::base::WriteFileAtomic(file, text, 0644); !st) {
    std::fprintf(stderr, "drovantis-docgen: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
