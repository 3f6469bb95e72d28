/*
 * Checks how drovantis::config parses files, merges them, chooses paths, detects the platform and
 * looks up a key across environment, files and defaults. Tests change variables through ScopedEnv,
 * which puts the old values back, and write files into a TempDir that is removed afterwards. The
 * fixed server paths under /etc cannot be redirected like that, so the tests that need them run in
 * a forked child with its own mounts and compare the text it sends back. Those tests need root and
 * are skipped otherwise.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace drovantis::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// ScopedEnv sets or unsets variables for one test and restores them.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    // Goes backwards because one key may be saved several times, as in ClientPaths.Choice. The
    // oldest entry is then applied last, which brings back the value from before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& k, const std::string& v) {
    Save(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void Unset(const std::string& k) {
    Save(k);
    ::unsetenv(k.c_str());
  }

 private:
  void Save(const std::string& k) {
    // Must run before the variable is changed. The value is copied into a string because the
    // pointer from getenv may not survive a later setenv. A variable that was not set is kept as
    // nullopt, so that it is unset again rather than left empty.
    const char* v = std::getenv(k.c_str());
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; the resulting
    // name is then copied into path_.
    std::string tmpl = (fs::temp_directory_path() / "cfgtest.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // name may contain directories, as in ".config/drovantis/drovantis.conf"; they are created
  // first. The file is closed when this returns, so it can be read at once.
  std::string File(const std::string& name, const std::string& content) const {
    fs::path p = fs::path(path_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LoadFile, LineRules) {
  TempDir dir;
  std::string path = dir.File("a.conf",
                              "# DROVANTIS_COMMENT=1\n"
                              "  DROVANTIS_A  =  spaced value  \r\n"
                              "no equals sign here\n"
                              "=DROVANTIS_LEADING\n"
                              "DROVANTIS_B=x=y=z\n"
                              "DROVANTIS_EMPTY=\n"
                              "DROVANTIS_Q=\"quoted\" # not a comment\n"
                              "\n"
                              "   \t\n"
                              "DROVANTIS_DUP=first\n"
                              "DROVANTIS_DUP=second\n"
                              "DROVANTIS_LAST=no newline");
  // The order here is by key, not by line. The split is at the first equals sign, so x=y=z stays
  // whole, and spaces and the carriage return are trimmed from both sides. Lines without an equals
  // sign or without a key are dropped, and the second DROVANTIS_DUP wins. Quotes and a later #
  // belong to the value.
  EXPECT_THAT(LoadFile(path), ElementsAre(Pair("DROVANTIS_A", "spaced value"), Pair("DROVANTIS_B", "x=y=z"),
                                          Pair("DROVANTIS_DUP", "second"), Pair("DROVANTIS_EMPTY", ""),
                                          Pair("DROVANTIS_LAST", "no newline"),
                                          Pair("DROVANTIS_Q", "\"quoted\" # not a comment")));
}

TEST(LoadFile, MissingOrUnreadableIsEmpty) {
  TempDir dir;
  // The caller gets the same empty map for a missing file as for an empty one, which is what lets
  // LoadPaths pass over absent paths.
  EXPECT_THAT(LoadFile(dir.path() + "/missing.conf"), IsEmpty());
  EXPECT_THAT(LoadFile(dir.path()), IsEmpty());  // a directory
}

TEST(LoadPaths, LaterFileReplacesEvenWithEmpty) {
  TempDir dir;
  std::string a = dir.File("a.conf", "DROVANTIS_X=1\nDROVANTIS_Y=keep\n");
  std::string b = dir.File("b.conf", "DROVANTIS_X=\n");
  // The missing path in the middle does not stop the merge. DROVANTIS_X goes from 1 to empty
  // because b comes later, while DROVANTIS_Y, absent from b, survives.
  Map m = LoadPaths({a, dir.path() + "/missing", b});
  EXPECT_THAT(m, ElementsAre(Pair("DROVANTIS_X", ""), Pair("DROVANTIS_Y", "keep")));
  // The empty merged value counts as unset.
  EXPECT_EQ(Get(m, "DROVANTIS_X", "dflt"), "dflt");
}

TEST(Get, EnvironmentThenMapThenDefault) {
  // The process id makes it unlikely that the real environment already has this key.
  const std::string key = "DROVANTIS_TEST_GET_" + std::to_string(::getpid());
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::string want;
  } cases[] = {
      {"env wins", "e", "f", "e"},
      {"empty env does not hide the file", "", "f", "f"},
      {"file when env unset", std::nullopt, "f", "f"},
      {"empty file value falls to default", std::nullopt, "", "d"},
      {"nothing set", std::nullopt, std::nullopt, "d"},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so the variable is restored before the next one. Unset and empty
    // are distinct inputs here, for the environment as well as for the map.
    ScopedEnv env;
    if (c.env) env.Set(key, *c.env); else env.Unset(key);
    Map m;
    if (c.file) m[key] = *c.file;
    EXPECT_EQ(Get(m, key, "d"), c.want) << c.name;
  }
}

TEST(ClientPaths, Choice) {
  ScopedEnv env;
  env.Set("DROVANTIS_CONFIG", "/nowhere/x.conf");
  env.Set("HOME", "/home/u");
  EXPECT_THAT(ClientPaths(), ElementsAre("/nowhere/x.conf"));
  // An empty DROVANTIS_CONFIG counts as unset, so the choice falls through to the two files under
  // HOME.
  env.Set("DROVANTIS_CONFIG", "");
  EXPECT_THAT(ClientPaths(), ElementsAre("/home/u/.drovantis.conf", "/home/u/.config/drovantis/drovantis.conf"));
  env.Unset("DROVANTIS_CONFIG");
  env.Unset("HOME");
  EXPECT_THAT(ClientPaths(), IsEmpty());
  // An empty HOME gives no paths, rather than files at the root of the file system.
  env.Set("HOME", "");
  EXPECT_THAT(ClientPaths(), IsEmpty());
}

TEST(ClientLoad, ExplicitConfigHidesHome) {
  TempDir dir;
  dir.File(".drovantis.conf", "DROVANTIS_A=home\n");
  dir.File(".config/drovantis/drovantis.conf", "DROVANTIS_A=nested\nDROVANTIS_B=b\n");
  ScopedEnv env;
  env.Set("HOME", dir.path());
  env.Unset("DROVANTIS_CONFIG");
  // Both files under HOME are read and the nested one comes later, so its DROVANTIS_A replaces
  // "home".
  EXPECT_THAT(ClientLoad(), ElementsAre(Pair("DROVANTIS_A", "nested"), Pair("DROVANTIS_B", "b")));
  env.Set("DROVANTIS_CONFIG", dir.path() + "/missing.conf");
  // An explicit path that does not exist still rules out the files under HOME; there is no
  // fallback.
  EXPECT_THAT(ClientLoad(), IsEmpty());
}

TEST(Platform, PathsAndDataDir) {
  ScopedEnv env;
  env.Set("OSTYPE", "darwin");
  EXPECT_TRUE(IsDarwin());
  EXPECT_EQ(Platform(), "macos");
  EXPECT_THAT(ServerPaths(), ElementsAre("/usr/local/etc/drovantis.conf"));
  EXPECT_EQ(DefaultConfigPath(), "/usr/local/etc/drovantis.conf");
  EXPECT_EQ(DefaultDataDir(), "/usr/local/var/drovantisd");
  // Only the exact text "darwin" counts: a version suffix or another case is not recognised.
  for (const char* other : {"darwin20", "Darwin", "linux-gnu", ""}) {
    env.Set("OSTYPE", other);
    EXPECT_FALSE(IsDarwin()) << other;
  }
  env.Unset("OSTYPE");
  EXPECT_THAT(ServerPaths(), ElementsAre("/etc/drovantis.conf", "/etc/default/drovantis.conf"));
  EXPECT_EQ(DefaultConfigPath(), "/etc/drovantis.conf");
  EXPECT_EQ(DefaultDataDir(), "/var/lib/drovantisd");
}

TEST(ClusterDefault, Table) {
  // Adding or removing a default means changing this count too. The lookups below show that a
  // known key with an empty default and an unknown key both give an empty string.
  EXPECT_EQ(ClusterLevelDefaults().size(), 37u);
  EXPECT_EQ(ClusterDefault("DROVANTIS_DOMAIN"), "drovantis");
  EXPECT_EQ(ClusterDefault("DROVANTIS_EXIT_FACTOR"), "1.5");
  EXPECT_EQ(ClusterDefault("DROVANTIS_BFD_INTERVAL_MS"), "500");
  EXPECT_EQ(ClusterDefault("DROVANTIS_CHAIN_PROBE_ADDR"), "");
  EXPECT_EQ(ClusterDefault("DROVANTIS_NOT_A_KEY"), "");
  // The probe address must be a dotted IPv4 address.
  std::string probe = ClusterDefault("DROVANTIS_EXIT_PROBE_ADDR");
  EXPECT_THAT(probe, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
}

// InPrivateEtc runs fn in a child with its own mount namespace and an empty
// tmpfs over /etc, so the fixed server paths can hold test files without
// touching the host.  The child's text comes back through a pipe.
std::optional<std::string> InPrivateEtc(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // The order protects the host: the child first gets its own mount namespace, then makes all
    // mounts private so that nothing propagates back, and only then covers /etc. A failure at any
    // step exits with 2, which the parent turns into nullopt.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(2);
    }
    // fn runs in the child, so its environment changes do not reach the parent and need no
    // ScopedEnv. Leaving by _exit skips destructors, which keeps the child from deleting the
    // parent's TempDir.
    std::string out = fn();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent has closed its write end by now; otherwise the read loop would never see the end of
  // input. Reading comes before waitpid because a child with more text than the pipe holds would
  // block in write while the parent waited for it.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

void WriteFile(const std::string& path, const std::string& content) {
  // The new /etc is empty, so /etc/default has to be created before its file.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

TEST(Lookup, OrderOverEnvironmentServerAndClientFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir dir;
  std::string client = dir.File("client.conf",
                                "DROVANTIS_X=client\nDROVANTIS_C=client\nDROVANTIS_S=client\nDROVANTIS_E=client\n");
  // client.conf lies in the temporary directory, outside /etc, so the child can still read it.
  auto out = InPrivateEtc([&] {
    ::setenv("DROVANTIS_CONFIG", client.c_str(), 1);
    ::unsetenv("OSTYPE");
    // DROVANTIS_X is 1 here and empty in the second server file, so the merged server value is
    // empty and the lookup moves on to the client file.
    WriteFile("/etc/drovantis.conf", "DROVANTIS_X=1\nDROVANTIS_S=server\nDROVANTIS_E=server\n");
    WriteFile("/etc/default/drovantis.conf", "DROVANTIS_X=\nDROVANTIS_ONLY_DEFAULT=second\n");
    ::setenv("DROVANTIS_E", "env", 1);
    ::setenv("DROVANTIS_S", "", 1);
    std::string r;
    for (const char* k : {"DROVANTIS_X", "DROVANTIS_C", "DROVANTIS_S", "DROVANTIS_E", "DROVANTIS_ONLY_DEFAULT",
                          "DROVANTIS_NONE"}) {
      r += Lookup(k, "dflt") + "\n";
    }
    // Files are read again at every call.
    WriteFile("/etc/drovantis.conf", "DROVANTIS_C=changed\n");
    r += Lookup("DROVANTIS_C", "dflt") + "\n";
    ::unlink("/etc/drovantis.conf");
    ::unlink("/etc/default/drovantis.conf");
    // With both server files gone, the client file's value shows again.
    r += Lookup("DROVANTIS_C", "dflt") + "\n";
    return r;
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "client\n"   // server merge left X empty: on to the client file
            "client\n"   // only in the client file
            "server\n"   // an empty environment value hides nothing
            "env\n"      // environment first
            "second\n"   // only in the second server file
            "dflt\n"     // nowhere
            "changed\n"  // a changed server file counts at once
            "client\n");
}

TEST(Platform, OpenWrtMarkerUnlessDarwin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  auto out = InPrivateEtc([] {
    ::unsetenv("OSTYPE");
    // The three answers are taken in one child: an empty /etc gives linux, the marker gives
    // openwrt, and OSTYPE=darwin wins although the marker is still there.
    std::string r = Platform() + " ";
    ::mkdir("/etc/openwrt_release", 0755);  // any kind of file counts
    r += Platform() + " ";
    ::setenv("OSTYPE", "darwin", 1);
    r += Platform();
    return r;
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "linux openwrt macos");
}

}  // namespace
}  // namespace drovantis::config
