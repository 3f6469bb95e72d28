// The views run on local requests' tasks while the spoke loop changes the
// profile: each test runs both sides together for a few seconds.  Before
// the views read the loop's published record these crashed (or, under
// ThreadSanitizer, reported the race) within the first second.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/control/control.h"
#include "internal/agent/hubs/hub_select.h"
#include "internal/agent/local/diag_views.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/sync/cluster_config.h"
#include "tests/support/agent/support.h"

namespace drovantis::agent {
namespace {

constexpr auto kRunFor = std::chrono::seconds(3);

v1::FetchResponse Answer(uint64_t version, int spread) {
  v1::FetchResponse r;
  r.set_cluster_config_version(version);
  for (int i = 0; i < spread; ++i) {
    (*r.mutable_cluster_config())["DROVANTIS_KEY_" + std::to_string(i)] = std::to_string(version);
  }
  return r;
}

// Runs loopSide and viewSide on two threads until kRunFor has passed;
// gives how many times the view ran.
template <typename Loop, typename View>
int64_t RunTogether(Loop loopSide, View viewSide) {
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    for (uint64_t i = 0; !stop; ++i) loopSide(i);
  });
  int64_t views = 0;
  const auto end = std::chrono::steady_clock::now() + kRunFor;
  while (std::chrono::steady_clock::now() < end) {
    viewSide();
    ++views;
  }
  stop = true;
  loop.join();
  return views;
}

TEST(ViewsRace, ConfigViewWhileTheLoopAppliesClusterValuesAndAdoptsControls) {
  testing::DataDir data;
  auto p = std::make_shared<SpokeProfile>();
  p->cluster = "c1";
  data.MakeCluster("c1", {});
  p->dir = data.Cluster("c1");
  p->curParams = std::make_shared<const supParams>(paramsFromLoad(*p));
  const ExitPoolCopy pool;
  const int64_t views = RunTogether(
      [&](uint64_t i) {
        (void)applyClusterConfig(*p, Answer(i, 1 + static_cast<int>(i % 7)));
        adoptControl(*p, nullptr, "10.0.0." + std::to_string(i % 250) + ":7443", nullptr);
      },
      [&] {
        base::Json m = profileMap(*p, pool);
        ASSERT_TRUE(m["cluster_config"]["values"].is_null() || m["cluster_config"]["values"].is_object());
        ASSERT_TRUE(m["last_addr"].is_string());
      });
  EXPECT_GT(views, 0);
}

TEST(ViewsRace, HubFieldsWhileTheLoopSwitchesHubs) {
  auto p = std::make_shared<SpokeProfile>();
  p->cluster = "c1";
  p->curParams = std::make_shared<const supParams>(paramsFromLoad(*p));
  const ExitPoolCopy pool;
  const std::string names[] = {"hub-a", "hub-b", "hub-c"};
  const int64_t views = RunTogether(
      [&](uint64_t i) {
        const std::string& next = names[i % 3];
        p->knownHubs.assign(1 + i % 3, KnownHub{next, "hub", next + ":7443", next + ":51820", "", true});
        p->masterHub = names[(i + 1) % 3];
        p->hubSwitchReason = i % 2 ? "bfd-dead" : "leader-offer";
        switchHub(*p, next);
        publishView(*p);
      },
      [&] {
        base::Json m = profileMap(*p, pool);
        const std::string active = m["hub_active"].get<std::string>();
        ASSERT_TRUE(active.empty() || active.starts_with("hub-")) << active;
        ASSERT_LE(m["known_hubs"].get<int64_t>(), 3);
      });
  EXPECT_GT(views, 0);
}

}  // namespace
}  // namespace drovantis::agent
