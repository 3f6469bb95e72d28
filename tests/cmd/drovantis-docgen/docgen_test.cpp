// The generated references against the committed files and the sources'
// keys, and the install rules against the files the programs themselves
// would write.
#include "cmd/drovantis-docgen/docgen.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/drovantis-agent/service.h"
#include "internal/base/command.h"
#include "internal/base/files.h"
#include "internal/config/cluster_keys.h"
#include "internal/timers/timers.h"

namespace drovantis::docgen {
namespace {

namespace fs = std::filesystem;

std::string Committed(const std::string& rel) {
  auto text = base::ReadFile(std::string(DROVANTIS_SOURCE_DIR) + "/" + rel);
  return text ? *text : "";
}

TEST(Docgen, CommittedReferencesAreWhatTheCodeGives) {
  // On a difference: ninja -C build/release docs writes both again.
  EXPECT_TRUE(Committed("docs/commands.md") == CommandsDoc()) << "docs/commands.md is stale: run ninja docs";
  EXPECT_TRUE(Committed("docs/configuration.md") == ConfigurationDoc())
      << "docs/configuration.md is stale: run ninja docs";
}

// SourceKeys gives every "DROVANTIS_..." literal of the programs' sources,
// the generator's own table left out.
std::set<std::string> SourceKeys() {
  const std::regex literal("\"(DROVANTIS_[A-Z0-9_]*)");
  std::set<std::string> keys;
  for (const char* top : {"cmd", "internal"}) {
    for (const auto& e : fs::recursive_directory_iterator(fs::path(DROVANTIS_SOURCE_DIR) / top)) {
      const auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      if (e.path().parent_path().filename() == "drovantis-docgen") continue;
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string s = text.str();
      for (std::sregex_iterator m(s.begin(), s.end(), literal), end; m != end; ++m) keys.insert((*m)[1]);
    }
  }
  return keys;
}

TEST(Docgen, ConfigurationNamesEveryKeyTheSourcesRead) {
  const std::set<std::string> keys = SourceKeys();
  ASSERT_GT(keys.size(), 50u);  // the scan found the sources
  const std::string doc = ConfigurationDoc();
  for (const auto& k : keys) {
    // A literal ending in "_" is the start of a key made at run time.
    const std::string shown = k.ends_with("_") ? "`" + k : "`" + k + "`";
    EXPECT_NE(doc.find(shown), std::string::npos) << k << " is not in configuration.md";
  }

  // A node-local entry names a key the sources still read, and one that no
  // other table documents already.
  std::set<std::string_view> tabled;
  for (const auto& k : config::ClusterLevelKeys()) tabled.insert(k.key);
  for (const auto& r : timers::Rows()) tabled.insert(r.key);
  for (const auto& n : NodeKeys()) {
    EXPECT_TRUE(keys.contains(std::string(n.key))) << n.key << " is read nowhere";
    EXPECT_FALSE(tabled.contains(n.key)) << n.key << " has a table of its own";
  }
}

// An install into a private prefix puts each file under the path Debian
// keeps it at, relative to /usr, with the texts the programs give.
TEST(Docgen, InstallPutsProgramsCompletionsAndUnitInPlace) {
  const fs::path root = fs::temp_directory_path() / ("dvt-install-" + std::to_string(getpid()));
  const fs::path prefix = root / "usr";
  auto ran = base::DefaultRunner().Run(DROVANTIS_CMAKE_COMMAND,
                                       {"--install", DROVANTIS_BINARY_DIR, "--prefix", prefix.string()});
  ASSERT_TRUE(ran) << ran.error().Message();
  ASSERT_EQ(ran->exit_code, 0) << ran->out << ran->err;

  for (const char* prog : {"bin/drovantis", "bin/drovantis-agent"}) {
    EXPECT_EQ(access((prefix / prog).c_str(), X_OK), 0) << prog;
  }
  auto read = [&](const char* rel) {
    auto t = base::ReadFile((prefix / rel).string());
    return t ? *t : "missing";
  };
  EXPECT_EQ(read("share/bash-completion/completions/drovantis"), CompletionScript("bash"));
  EXPECT_EQ(read("share/zsh/vendor-completions/_drovantis"), CompletionScript("zsh"));

  // What "drovantis-agent service install" writes when run from there, in a
  // process without configuration of its own.
  unsetenv("DROVANTIS_DATA_DIR");
  unsetenv("DROVANTIS_CONFIG");
  unsetenv("OSTYPE");
  setenv("HOME", root.c_str(), 1);
  agentcmd::ServiceEnv env = agentcmd::DefaultServiceEnv();
  env.bin_path = (prefix / "bin/drovantis-agent").string();
  const std::string unit = read("lib/systemd/system/drovantis-agent.service");
  EXPECT_EQ(unit, agentcmd::ServiceUnitText(env));
  EXPECT_NE(unit.find("ExecStart=" + env.bin_path + "\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((prefix / "lib/systemd/system/drovantis-agent.service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace drovantis::docgen
