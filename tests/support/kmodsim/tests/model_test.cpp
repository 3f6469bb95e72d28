// The module model through the netlink client: what it answers, what it
// refuses, and how it applies the peer flags.
#include <cerrno>

#include <gtest/gtest.h>

#include "internal/dataplane/datapath.h"
#include "internal/dataplane/kernel/netlink/netlink.h"
#include "tests/support/kmodsim/tests/standin_fixture.h"

namespace drovantis::kmodsim {
namespace {

using kmodtest::Standin;
using netlink::DeviceConfig;
using netlink::Peer;

// A fresh public key in base64 for each call, so that peers in a test do not clash.
std::string key() { return dataplane::GenerateWGKeypair()->PubBase64(); }

// Sends one link command over a connection of its own. Names go out with a terminating zero, and
// an empty kind is left out, as up and delete do not need it.
base::Status link(uint8_t cmd, const std::string& name, const std::string& kind = "") {
  auto c = netlink::OpenWith(netlink::kStandinLinkFamily);
  if (!c) return base::Fail(c.error());
  std::vector<uint8_t> a;
  std::vector<uint8_t> n(name.begin(), name.end());
  n.push_back(0);
  netlink::putAttrBuf(a, 0, netlink::STANDIN_A_IFNAME, n);
  if (!kind.empty()) {
    std::vector<uint8_t> k(kind.begin(), kind.end());
    k.push_back(0);
    netlink::putAttrBuf(a, 0, netlink::STANDIN_A_KIND, k);
  }
  return (*c)->Exec(cmd, a);
}

// Turns a status into text so that a table can hold success ("ok") and the expected error message
// in one column.
std::string err(const base::Status& st) { return st ? "ok" : st.error().Message(); }

TEST(Model, FamiliesAndLinks) {
  Standin s({Module("amneziadv"), Module("amneziawg")});
  auto dv = netlink::OpenWith("amneziadv");
  auto aw = netlink::OpenWith("amneziawg");
  ASSERT_TRUE(dv && aw);
  EXPECT_NE((*dv)->family(), (*aw)->family());
  EXPECT_EQ(netlink::OpenWith("wireguard").error().Message(), "netlink: no such file or directory");

  struct Case {
    uint8_t cmd;
    std::string name, kind, want;
  };
  // The rows run in order against one model and build on each other: the second dv0 clashes with
  // the first although its module differs, and aw0 can be deleted once but not twice. The long
  // name has 17 characters, two over the limit.
  std::vector<Case> cases = {
      {netlink::STANDIN_CMD_LINK_ADD, "dv0", "amneziadv", "ok"},
      {netlink::STANDIN_CMD_LINK_ADD, "dv0", "amneziawg", "netlink: file exists"},
      {netlink::STANDIN_CMD_LINK_ADD, "aw0", "amneziawg", "ok"},
      {netlink::STANDIN_CMD_LINK_ADD, "x0", "wireguard", "netlink: operation not supported"},
      {netlink::STANDIN_CMD_LINK_ADD, "a-name-too-long-0", "amneziawg", "netlink: invalid argument"},
      {netlink::STANDIN_CMD_LINK_UP, "dv0", "", "ok"},
      {netlink::STANDIN_CMD_LINK_UP, "nope", "", "netlink: no such device"},
      {netlink::STANDIN_CMD_LINK_DEL, "aw0", "", "ok"},
      {netlink::STANDIN_CMD_LINK_DEL, "aw0", "", "netlink: no such device"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(link(c.cmd, c.name, c.kind)), c.want) << c.name << " " << int(c.cmd);
  // aw0 was deleted and the refused additions left nothing behind, so dv0 is the only link.
  EXPECT_EQ(s.model.Links(), std::vector<std::string>{"dv0"});
  EXPECT_TRUE(s.model.Device("dv0")->up);

  // A device is reached only through its own module's family.
  EXPECT_TRUE((*dv)->Get("dv0"));
  // The model looks the name up before it compares modules, so an existing device of another
  // module gives "not supported" while an unknown name gives "no such device".
  EXPECT_EQ((*aw)->Get("dv0").error().Message(), "netlink: operation not supported");
  EXPECT_EQ((*aw)->Get("nope").error().Message(), "netlink: no such device");
  EXPECT_EQ(err((*aw)->Set({.Ifname = "nope"})), "netlink: no such device");
}

// Pairs a module without BFD and trust-source with an older one, and checks that each refuses the
// attributes it lacks while the older one still takes those it knows.
TEST(Model, RefusesWhatAModuleDoesNotKnow) {
  auto legacy = Module("amneziadv");
  legacy.legacy = true;
  Standin s({Module("amneziawg"), legacy});
  ASSERT_TRUE(link(netlink::STANDIN_CMD_LINK_ADD, "aw0", "amneziawg"));
  ASSERT_TRUE(link(netlink::STANDIN_CMD_LINK_ADD, "old0", "amneziadv"));
  auto aw = std::move(*netlink::OpenWith("amneziawg"));
  auto old = std::move(*netlink::OpenWith("amneziadv"));
  std::string k = key();
  // Gives aw0 one known peer, so the refused requests below have a record they could have changed.
  ASSERT_TRUE(aw->Set({.Ifname = "aw0", .Peers = {{.PublicKey = k, .AllowedIPs = {"10.0.0.1/32"}}}}));

  struct Case {
    const char* name;
    netlink::Client* c;
    DeviceConfig cfg;
    std::string want;
  };
  std::string hpk = dataplane::EncodeBase64(std::vector<uint8_t>(32, 1));
  std::vector<Case> cases = {
      {"send-probe is amneziadv's", aw.get(), {.Ifname = "aw0", .Peers = {{.PublicKey = k, .UpdateOnly = true, .SendProbe = true}}},
       "netlink: invalid argument"},
      {"trust-source too", aw.get(), {.Ifname = "aw0", .Peers = {{.PublicKey = k, .TrustSrc = true, .SendTrustSrc = true}}},
       "netlink: invalid argument"},
      {"an older module refuses s3", old.get(), {.Ifname = "old0", .Obfuscation = {{"s3", 5}}}, "netlink: invalid argument"},
      {"and the header-protection key", old.get(), {.Ifname = "old0", .HeaderProtectionKey = hpk},
       "netlink: invalid argument"},
      {"but takes the older attributes", old.get(), {.Ifname = "old0", .Obfuscation = {{"jc", 4}, {"h4", 9}, {"s2", 3}}},
       "ok"},
      {"a peer entry without a key", aw.get(), {.Ifname = "aw0", .Peers = {{.PublicKey = "bad"}}}, "netlink: invalid argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.c->Set(c.cfg)), c.want) << c.name;
  // The refusals changed nothing.
  auto d = s.model.Device("aw0");
  ASSERT_EQ(d->peers.size(), 1u);
  EXPECT_FALSE(d->peers[0].trustSrc);
  EXPECT_EQ(d->peers[0].bfdSeq, 0u);
  // Only the accepted request shows up, keyed by attribute number: jc is 9, s2 is 13 and h4 is 17.
  // The refused s3 is absent.
  EXPECT_EQ(s.model.Device("old0")->obfs, (std::map<uint16_t, uint32_t>{{9, 4}, {13, 3}, {17, 9}}));
}

// Follows one device through a series of requests, each starting from the state the last one left,
// to show how the flags add, update, remove and replace.
TEST(Model, PeerFlags) {
  Standin s({Module("amneziadv")});
  ASSERT_TRUE(link(netlink::STANDIN_CMD_LINK_ADD, "dv0", "amneziadv"));
  auto c = std::move(*netlink::OpenWith("amneziadv"));
  std::string a = key(), b = key(), z = key();
  auto priv = dataplane::GenerateWGKeypair();
  ASSERT_TRUE(c->Set({.Ifname = "dv0",
                      .PrivateKey = priv->PrivBase64(),
                      .ListenPort = 0,
                      .Peers = {{.PublicKey = a, .Endpoint = "10.1.1.1:7", .Keepalive = 25, .AllowedIPs = {"10.99.0.2/24"}},
                                {.PublicKey = b, .AllowedIPs = {"10.99.1.1/32"}}}}));
  // Without ReplaceAllowedIPs the new network joins the old one on peer a. Peer z is unknown and
  // update-only, so it is not created, and b is removed, which leaves a alone.
  ASSERT_TRUE(c->Set({.Ifname = "dv0",
                      .Peers = {{.PublicKey = a, .AllowedIPs = {"10.98.0.1/32"}},  // adds
                                {.PublicKey = z, .UpdateOnly = true, .AllowedIPs = {"10.97.0.1/32"}},
                                {.PublicKey = b, .Remove = true}}}));
  auto st = c->Get("dv0");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->PublicKey, priv->PubBase64());
  ASSERT_EQ(st->Peers.size(), 1u);
  EXPECT_EQ(st->Peers[0].PublicKey, a);
  // Host bits are cleared, as a routing table keeps them.
  EXPECT_EQ(st->Peers[0].AllowedIPs, (std::vector<std::string>{"10.99.0.0/24", "10.98.0.1/32"}));
  // The second request named no endpoint or keepalive for a, so the values from the first must
  // still be there.
  EXPECT_EQ(st->Peers[0].Endpoint, "10.1.1.1:7");
  EXPECT_EQ(st->Peers[0].Keepalive, 25);

  ASSERT_TRUE(c->Set({.Ifname = "dv0",
                      .Peers = {{.PublicKey = a, .ReplaceAllowedIPs = true, .UpdateOnly = true,
                                 .AllowedIPs = {"10.96.0.1/32"}, .TrustSrc = true, .SendTrustSrc = true}}}));
  // ReplaceAllowedIPs clears the list before the new entry is added, so both earlier networks are
  // gone.
  EXPECT_EQ(c->Get("dv0")->Peers[0].AllowedIPs, std::vector<std::string>{"10.96.0.1/32"});
  // Read from the model directly, because a dump answer does not carry the trust-source setting.
  EXPECT_TRUE(s.model.Device("dv0")->peers[0].trustSrc);

  ASSERT_TRUE(c->Set({.Ifname = "dv0", .Peers = {{.PublicKey = a, .UpdateOnly = true, .SendProbe = true}}}));
  // With no hook to send a real probe the model only counts it, so the sequence goes from 0 to 1.
  EXPECT_EQ(c->Get("dv0")->Peers[0].BFDSeq, 1u);

  // ReplacePeers drops a, which the request does not name, and creates b again after its earlier
  // removal.
  ASSERT_TRUE(c->Set({.Ifname = "dv0", .ReplacePeers = true, .Peers = {{.PublicKey = b}}}));
  auto after = c->Get("dv0");
  ASSERT_EQ(after->Peers.size(), 1u);
  EXPECT_EQ(after->Peers[0].PublicKey, b);
}

}  // namespace
}  // namespace drovantis::kmodsim
