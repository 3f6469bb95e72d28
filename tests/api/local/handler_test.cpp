/*
 * Calls the local request handler directly, with no socket in between, to check how it picks a
 * cluster, treats the default cluster file, keeps encoded answers and hands out clients. A test
 * that needs a handler builds its own, changes it through its methods and then looks at what later
 * calls return. The parameter readers and the JSON form of the profile settings are checked on
 * their own, without a handler.
 */
#include "internal/api/local/handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/pki/pki.h"
#include "tests/api/local/local_support.h"

namespace drovantis::api {
namespace {

using base::Json;
using testing::TempDir;

// A client that never connects: Dial sends nothing until the first call.
ClientPtr idleClient() {
  // Made once and shared by every call, while each call still dials a client of its own, so tests
  // can tell clients apart by pointer.
  static auto id = pki::Generate("node");
  auto c = DialPinned("127.0.0.1:9", std::string(64, 'a'), *id);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(LocalHandler, ResolveCluster) {
  TempDir dir;
  const std::string defFile = dir.Sub("default.cluster");
  struct Case {
    const char* name;
    std::vector<std::string> clusters;
    const char* fileText;  // nullptr: no file
    Json params;
    std::string want;  // "!" + error text for a failure
  };
  // The rows walk the order of choice: a text __cluster at the top level, then one inside args,
  // then the sole listed cluster, then the file's text, then an error. With clusters a and b and a
  // file holding b, args given as the text c names nothing, so the answer is b.
  const Case cases[] = {
      {"explicit name, even unlisted", {"a"}, nullptr, Json{{"__cluster", "zz"}}, "zz"},
      {"inside args", {"a", "b"}, nullptr, Json{{"args", Json{{"__cluster", "b"}}}}, "b"},
      {"top level before args", {}, nullptr, Json{{"__cluster", "x"}, {"args", Json{{"__cluster", "y"}}}}, "x"},
      {"non-text name is no name", {"a"}, nullptr, Json{{"__cluster", 5}}, "a"},
      {"args that is not a map", {"a", "b"}, "b", Json{{"args", "c"}}, "b"},
      {"the only cluster beats the file", {"a"}, "b", Json::object(), "a"},
      {"the file for several", {"a", "b"}, "b", Json::object(), "b"},
      {"the file is taken unchanged", {"a", "b"}, "b\n", Json::object(), "b\n"},
      {"an empty file is no file",
       {"a", "b"},
       "",
       Json::object(),
       "!нужен --cluster <name> (подключено 2 кластеров: [a b])"},
      {"none listed", {}, nullptr, Json::object(), "!нужен --cluster <name> (подключено 0 кластеров: [])"},
  };
  for (const auto& c : cases) {
    // Clears what the previous row wrote; removing a file that isn't there is no error. A null
    // fileText then means no file, which is not the same setup as an empty one.
    std::filesystem::remove(defFile);
    if (c.fileText) writeFile(defFile, c.fileText);
    std::vector<ClusterRef> refs;
    for (const auto& n : c.clusters) refs.push_back({n, "spoke"});
    auto h = NewLocalHandlerDefault(refs, nullptr, defFile);
    auto got = h->resolveCluster(c.params);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// A FIFO or a link planted at default.cluster neither hangs the start nor
// takes the write elsewhere.
TEST(LocalHandler, DefaultFileIsARegularFileOnly) {
  TempDir dir;
  const std::string defFile = dir.Sub("default.cluster"), elsewhere = dir.Sub("elsewhere");
  // Opening a FIFO for reading normally blocks until a writer appears, and the test starts none,
  // so a plain blocking open would hang here.
  ASSERT_EQ(::mkfifo(defFile.c_str(), 0600), 0);
  auto h = NewLocalHandlerDefault({{"a", "spoke"}, {"b", "spoke"}}, nullptr, defFile);
  EXPECT_FALSE(h->resolveCluster(Json::object()));
  auto st = h->Handle(RequestContext{}, "set_default_cluster", Json{{"name", "b"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + defFile + ": не обычный файл");

  ASSERT_EQ(::unlink(defFile.c_str()), 0);
  writeFile(elsewhere, "keep");
  ASSERT_EQ(::symlink(elsewhere.c_str(), defFile.c_str()), 0);
  EXPECT_FALSE(h->Handle(RequestContext{}, "set_default_cluster", Json{{"name", "b"}}));
  // The refusal alone isn't enough: an open that followed the link and truncated would already
  // have emptied the target, so its text is read back.
  std::ifstream in(elsewhere);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep");
}

TEST(LocalHandler, DefaultFollowsTheClusterList) {
  auto h = NewLocalHandlerDefault({}, nullptr, "");
  auto resolved = [&] {
    auto r = h->resolveCluster(Json::object());
    return r ? *r : "!" + r.error().Message();
  };
  h->AddCluster({"a", "spoke"});
  EXPECT_EQ(resolved(), "a");
  h->AddCluster({"b", "spoke"});
  h->AddCluster({"a", "hub"});  // already listed: nothing changes
  EXPECT_EQ(resolved(), "!нужен --cluster <name> (подключено 2 кластеров: [a b])");
  EXPECT_TRUE(h->HasCluster("a"));
  // With a gone, b is the sole cluster left and becomes the answer without being named, though two
  // listed clusters were an error just before.
  h->RemoveCluster("a");
  EXPECT_FALSE(h->HasCluster("a"));
  EXPECT_EQ(resolved(), "b");
  h->RemoveCluster("b");
  EXPECT_EQ(resolved(), "!нужен --cluster <name> (подключено 0 кластеров: [])");
}

// The kept status and cluster list are those Handle makes after every
// change to what they show, and are kept while nothing changes.
TEST(LocalHandler, KeptAnswersFollowEveryChange) {
  TempDir dir;
  auto h = NewLocalHandlerDefault({{"a", "spoke"}}, nullptr, dir.Sub("default.cluster"));
  const RequestContext rc{base::Context::Background(), {}};
  std::atomic<bool> enabled{true}, connected{false};
  // Compares a freshly made answer, encoded here, with the kept text for the same method. ASSERT
  // inside a lambda leaves the lambda, not the test, so later steps still run.
  auto check = [&](const std::string& after) {
    for (const char* method : {"status", "list_clusters"}) {
      auto made = h->Handle(rc, method, Json::object());
      ASSERT_TRUE(made) << made.error().Message();
      auto kept = h->HandleInlineEncoded(method, Json::object());
      ASSERT_TRUE(kept && *kept) << method;
      EXPECT_EQ(***kept, *base::EncodeJSON(*made)) << method << " after " << after;
      auto again = h->HandleInlineEncoded(method, Json::object());
      // Compares pointers, not text: equal pointers show that the second call handed back the same
      // kept object.
      EXPECT_EQ(again->value(), kept->value()) << method << ": made again without a change";
    }
  };
  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"the start", [] {}},
      {"AddCluster",
       [&] {
         h->AddCluster({"b", "hub"});
       }},
      {"SetKnownHubs",
       [&] {
         h->SetKnownHubs("b", {HubInfo{"h1", "primary", "192.0.2.1:443", "", true}}, "h1");
       }},
      {"set_default_cluster",
       [&] {
         ASSERT_TRUE(h->Handle(rc, "set_default_cluster", Json{{"name", "b"}}));
       }},
      {"SetKnownHubs again", [&] { h->SetKnownHubs("b", {}, ""); }},
      {"RemoveCluster", [&] { h->RemoveCluster("a"); }},
      // What the agent's hooks say changes without the handler hearing of it.
      {"the profile hooks",
       [&] {
         h->ProfileEnabled = [&](const std::string&) { return enabled.load(); };
         h->ClusterConnected = [&](const std::string&) { return connected.load(); };
       }},
      {"connected", [&] { connected = true; }},
      {"disabled", [&] { enabled = false; }},
      {"enabled again", [&] { enabled = true; }},
  };
  for (const auto& c : changes) {
    check(c.name);  // the previous change's answers are kept before this one
    c.apply();
    check(c.name);
  }

  // Loops ask while the agent changes the hubs: what is kept at the end is
  // what the last change shows, never a text made before it.
  std::atomic<bool> done{false};
  // Two threads keep asking for the status so that building an answer can overlap a change. A text
  // begun at h298 but stored after h299 is set would be stale, and the last check would find it.
  std::vector<std::thread> loops;
  for (int i = 0; i < 2; i++) {
    loops.emplace_back([&] {
      while (!done) (void)h->HandleInlineEncoded("status", Json::object());
    });
  }
  for (int i = 0; i < 300; i++)
    h->SetKnownHubs("b", {HubInfo{fmt::format("h{}", i), "primary", "192.0.2.1:443", "", true}}, "h1");
  // Set before the joins, or the loops would not end. The check then runs with no other thread
  // asking.
  done = true;
  for (auto& t : loops) t.join();
  check("changes while asked");
}

TEST(LocalHandler, ClientsPerCluster) {
  auto h = NewLocalHandlerDefault({{"a", "spoke"}}, nullptr, "");
  EXPECT_EQ(h->GetClient(), nullptr);
  EXPECT_EQ(h->ClientFor("a"), nullptr);
  auto ca = idleClient(), cb = idleClient(), joined = idleClient();
  h->SetClientFor("a", ca);
  // b isn't in the cluster list, yet it can have a client. Being set last, cb is also the most
  // recent one, which is what a lookup without a match falls back to.
  h->SetClientFor("b", cb);
  EXPECT_EQ(h->ClientFor("a"), ca);
  EXPECT_EQ(h->GetClient(), cb);
  EXPECT_EQ(h->ClientFor(""), cb);       // no name: the most recent
  EXPECT_EQ(h->ClientFor("other"), cb);  // no client of its own: the most recent
  h->RemoveCluster("a");
  EXPECT_EQ(h->ClientFor("a"), ca);  // clients outlive their cluster
  // Replaces the most recent client and leaves the ones set per cluster alone, so b still gives
  // cb.
  h->SetClient(joined);
  EXPECT_EQ(h->GetClient(), joined);
  EXPECT_EQ(h->ClientFor("b"), cb);
}

TEST(LocalHandler, LooseParameterReaders) {
  const Json p = Json::parse(R"({"s":"text","n":3.9,"neg":-3.9,"i":7,"big":1e300,"b":true,"sb":"true","nul":null,
                                "arr":[1],"obj":{}})");
  struct Case {
    const char* key;
    std::string s;
    int64_t i;
    bool b;
  };
  // Every reader is tried on every key, and a value of the wrong type gives the empty result, not
  // a conversion: the text true isn't a bool. Numbers are cut toward zero, 3.9 to 3 and -3.9 to
  // -3, and 1e300 is held at INT64_MAX.
  const Case cases[] = {
      {"s", "text", 0, false}, {"n", "", 3, false},       {"neg", "", -3, false},        {"i", "", 7, false},
      {"b", "", 0, true},      {"sb", "true", 0, false},  {"nul", "", 0, false},         {"arr", "", 0, false},
      {"obj", "", 0, false},   {"missing", "", 0, false}, {"big", "", INT64_MAX, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getString(p, c.key), c.s) << c.key;
    EXPECT_EQ(getInt(p, c.key), c.i) << c.key;
    EXPECT_EQ(getBool(p, c.key), c.b) << c.key;
  }
  EXPECT_EQ(getString(Json("not a map"), "s"), "");
}

TEST(LocalHandler, ProfileSettingsJSON) {
  EXPECT_EQ(*base::EncodeJSON(ToJSON(ProfileSettings{true, false, true})),
            R"({"dns":false,"enabled":true,"lan":true})");
  // A patch writes out the fields that were set. dns is there although it is false, so a reader
  // can tell switching it off from leaving it as it is.
  ProfileSettingsPatch p;
  p.Dns = false;
  EXPECT_EQ(*base::EncodeJSON(ToJSON(p)), R"({"dns":false})");
}

}  // namespace
}  // namespace drovantis::api
