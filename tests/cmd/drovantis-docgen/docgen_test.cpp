// The generated references against the committed files and the sources'
// keys.
#include "cmd/drovantis-docgen/docgen.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace drovantis::docgen
