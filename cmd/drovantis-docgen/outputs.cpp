// The installed texts: the service unit and the completion scripts, made by
// the same functions the programs call when an operator asks for them.
#include "cmd/drovantis-agent/service.h"
#include "cmd/drovantis-docgen/docgen.h"
#include "cmd/drovantis/cli/completion.h"
#include "internal/config/config.h"

namespace drovantis::docgen {

std::string PackagedUnit(const std::string& agentPath) {
  agentcmd::ServiceEnv env;
  env.darwin = false;
  env.unit_path = "/etc/systemd/system/drovantis-agent.service";
  env.config_path = config::DefaultConfigPath();
  env.data_dir = config::DefaultDataDir();
  env.bin_path = agentPath;
  return agentcmd::ServiceUnitText(env);
}

std::string CompletionScript(const std::string& shell) {
  return client::cli::completionScript(shell, client::cli::commandTree(),
                                       client::cli::rootOptions(client::cli::kDefaultSocket));
}

std::string MarkdownText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '|': out += "\\|"; break;
      case '*': out += "\\*"; break;
      case '_': out += "\\_"; break;
      case '`': out += "\\`"; break;
      case '[': out += "\\["; break;
      case ']': out += "\\]"; break;
      case '\n': out += ' '; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace drovantis::docgen
