// The kernel back-end against the in-process stand-in for the modules:
// what each ApplyConfig sends, the busy-port check, the trust-source retry,
// the peer writes and probes, and the device reads.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/command.h"
#include "internal/base/gofmt.h"
#include "internal/dataplane/backend.h"
#include "internal/dataplane/kernel/kernel.h"
#include "internal/logx/logx.h"
#include "tests/support/kmodsim/tests/standin_fixture.h"

namespace drovantis::dataplane {
namespace {

using kmodsim::SetRecord;
using kmodtest::Standin;

const base::ContextPtr kCtx = base::Context::Background();

// Collects the logger's output in memory so a test can search it. Write and Text take the same
// lock, so a reader cannot meet a string that is being appended to.
class LogCapture : public logx::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    std::lock_guard lk(mu);
    text.append(d);
    // Reports the whole input as taken, so the logger sees no short write.
    return d.size();
  }
  // Returns a copy made under the lock, which stays valid while more is logged.
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

std::string pubKey() { return GenerateWGKeypair()->PubBase64(); }

// Three separate identities fixed for the life of the object, so a peer can be dropped from a spec
// and put back under the same key.
struct Keys {
  std::string a = pubKey(), b = pubKey(), c = pubKey();
};

// Builds a two-peer spec with a new private key on each call. Tests that compare successive
// applies therefore edit one spec instead of building a second one.
InterfaceSpec baseSpec(const std::string& iface, const Keys& k) {
  InterfaceSpec s;
  s.Name = iface;
  auto kp = GenerateWGKeypair();
  s.PrivateKey.assign(kp->Priv.begin(), kp->Priv.end());
  // The order matters: tests reach k.a as index 0 and k.b as index 1, both in the spec and in the
  // device. The second peer has no keepalive, two ranges and an IPv6 endpoint, so both address
  // forms are covered.
  s.Peers = {
      {.Name = "hub", .PublicKey = k.a, .AllowedIPs = {"10.99.0.1/32"}, .Endpoint = "192.0.2.1:51820", .Keepalive = 25},
      {.Name = "p2", .PublicKey = k.b, .AllowedIPs = {"10.99.0.3/32", "10.98.0.0/16"}, .Endpoint = "[2001:db8::3]:4000"},
  };
  return s;
}

// Finds a peer in one recorded write, or gives nullptr if that write did not mention it. The
// pointer leads into r; passing lastSet() directly works only because the temporary lives until
// the end of the full expression.
const SetRecord::PeerReq* peerIn(const SetRecord& r, const std::string& key) {
  for (const auto& p : r.peers) {
    if (p.pub == key) return &p;
  }
  return nullptr;
}

class KernelBackend : public ::testing::Test {
 protected:
  Standin s{kmodtest::Both()};
  // The remainder keeps at most five digits, so pid 1234567 gives "dvk34567". That leaves room for
  // the one-letter suffixes some tests add within Linux's 15-character limit for interface names.
  std::string iface = fmt::format("dvk{}", ::getpid() % 100000);
  Keys k;

  // Creates the back-end and its interface, ready for ApplyConfig. It uses EXPECT because gtest's
  // ASSERT macros need a function that returns void.
  std::shared_ptr<Datapath> make(const std::string& kind) {
    auto dp = New(kind, iface);
    EXPECT_TRUE(dp);
    auto p = *dp;
    EXPECT_TRUE(p->EnsureInterface(kCtx));
    return p;
  }
  // Gives a copy of the newest device write. With none recorded the test fails here and gets an
  // empty record, since back() on an empty vector is undefined.
  SetRecord lastSet() {
    auto sets = s.model.Sets();
    EXPECT_FALSE(sets.empty());
    return sets.empty() ? SetRecord{} : sets.back();
  }
};

TEST_F(KernelBackend, LinkLifecycle) {
  auto dp = *New("kernel", iface);
  ASSERT_TRUE(dp->EnsureInterface(kCtx));
  auto d = s.model.Device(iface);
  ASSERT_TRUE(d);
  // The generic kind "kernel" creates a link of the amneziawg type.
  EXPECT_EQ(d->module, "amneziawg");
  EXPECT_TRUE(d->up);
  // An existing interface is left as it is.
  ASSERT_TRUE(dp->EnsureInterface(kCtx));
  EXPECT_EQ(s.model.Links().size(), 1u);
  EXPECT_EQ(dp->Name(), "kernel");
  EXPECT_EQ(dp->IfaceName(), iface);
  ASSERT_TRUE(dp->Close());
  EXPECT_TRUE(s.model.Links().empty());
  // Closing again succeeds although the interface is already gone.
  EXPECT_TRUE(dp->Close());

  // The first back-end has removed its link, so the same name can now be created with the other
  // module.
  auto adv = *New("amneziadv", iface);
  ASSERT_TRUE(adv->EnsureInterface(kCtx));
  EXPECT_EQ(s.model.Device(iface)->module, "amneziadv");
  ASSERT_TRUE(adv->Close());
}

TEST_F(KernelBackend, ApplySendsOnlyWhatChanged) {
  auto dp = make("amneziawg");
  InterfaceSpec spec = baseSpec(iface, k);
  spec.ListenPort = 0;
  spec.Obfusc = {.Jc = 5, .Jmin = 8, .Jmax = 80, .H1 = 11, .H2 = 12, .H3 = 13, .H4 = 14,
                 .HeaderProtectionKey = std::vector<uint8_t>(32, 7)};
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  {
    auto r = lastSet();
    EXPECT_EQ(r.err, 0);
    EXPECT_TRUE(r.privateKey);
    EXPECT_FALSE(r.port);  // port 0: not sent
    // The peer list is not replaced as a whole, so peers missing from the write stay on the
    // device. Dropping one takes an entry of its own, as the last step shows.
    EXPECT_FALSE(r.replacePeers);
    // Groups whose first member is 0 are left out (S1 here).
    std::vector<uint16_t> types;
    for (const auto& [t, _] : r.obfs) types.push_back(t);
    // Seven numeric fields are set, Jc, Jmin, Jmax and H1 to H4, and seven attributes arrive. The
    // header protection key is recorded apart from them.
    EXPECT_EQ(types, (std::vector<uint16_t>{9, 10, 11, 14, 15, 16, 17}));
    // H1 is 11 in the spec, which ties attribute 14 to that field.
    EXPECT_EQ(r.obfs.at(14), 11u);
    EXPECT_TRUE(r.hpk);
    ASSERT_EQ(r.peers.size(), 2u);
    EXPECT_EQ(r.peers[0].pub, k.a);
    EXPECT_EQ(r.peers[0].flags, 2u);  // replace allowed IPs, created (not update-only)
    EXPECT_EQ(r.peers[0].keepalive, 25);
    EXPECT_TRUE(r.peers[0].endpoint);
    EXPECT_EQ(r.peers[1].allowed, (std::vector<std::string>{"10.99.0.3/32", "10.98.0.0/16"}));
    EXPECT_FALSE(r.peers[0].trustSrc);
  }

  // Unchanged: the device attributes again, no peer.
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  EXPECT_TRUE(lastSet().privateKey);
  EXPECT_EQ(lastSet().obfs.size(), 7u);
  EXPECT_TRUE(lastSet().peers.empty());

  // Allowed IPs in another order are the same set.
  std::swap(spec.Peers[1].AllowedIPs[0], spec.Peers[1].AllowedIPs[1]);
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  EXPECT_TRUE(lastSet().peers.empty());

  // A changed pre-shared key alone is not pushed.
  spec.Peers[0].Preshared.assign(32, 9);
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  EXPECT_TRUE(lastSet().peers.empty());

  // A new endpoint re-sends that peer, update-only; a peer gone from the
  // spec is removed; a new one is created.
  spec.Peers[0].Endpoint = "192.0.2.9:51820";
  // Erasing index 1 drops k.b and leaves k.a at index 0, so this single apply holds a changed, a
  // removed and a new peer.
  spec.Peers.erase(spec.Peers.begin() + 1);
  spec.Peers.push_back({.PublicKey = k.c, .AllowedIPs = {"10.99.0.4/32"}});
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  {
    auto r = lastSet();
    // Three entries for a spec of two peers: the third is the removal of k.b.
    ASSERT_EQ(r.peers.size(), 3u);
    // Flag 2 replaces the allowed IPs and flag 4 makes the write update-only, 6 together. The new
    // peer below must go without flag 4, or it would not be created.
    EXPECT_EQ(peerIn(r, k.a)->flags, 2u | 4u);
    // The pre-shared key from the previous step travels now, because the new endpoint made the
    // peer due.
    EXPECT_TRUE(peerIn(r, k.a)->psk);
    EXPECT_EQ(peerIn(r, k.c)->flags, 2u);
    // A removal is flag 1 alone and carries no allowed IPs.
    EXPECT_EQ(peerIn(r, k.b)->flags, 1u);
    EXPECT_TRUE(peerIn(r, k.b)->allowed.empty());
  }
  auto dev = s.model.Device(iface);
  ASSERT_EQ(dev->peers.size(), 2u);
  EXPECT_EQ(dev->peers[0].EndpointText(), "192.0.2.9:51820");
}

// Applies one unchanged spec three times. The peers k.a and k.b can never look equal to what the
// device reports, so they go out each time; k.c is the control with a literal address and an
// ordinary range.
TEST_F(KernelBackend, PeersTheDeviceCannotMatchAreResent) {
  auto dp = make("amneziawg");
  InterfaceSpec spec = baseSpec(iface, k);
  spec.Peers = {{.PublicKey = k.a, .AllowedIPs = {"10.99.0.1/32"}, .Endpoint = "hub.example:51820"},
                {.PublicKey = k.b, .AllowedIPs = {"0.0.0.0/0"}, .Endpoint = "192.0.2.2:1"},
                {.PublicKey = k.c, .AllowedIPs = {"10.99.0.4/32"}, .Endpoint = "192.0.2.3:1"}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
    auto r = lastSet();
    // A host name never matches the address the device reports, and a /0
    // is never reported back.
    ASSERT_NE(peerIn(r, k.a), nullptr) << i;
    // The host name is not sent as an endpoint either; the peer goes out without one.
    EXPECT_FALSE(peerIn(r, k.a)->endpoint);
    ASSERT_NE(peerIn(r, k.b), nullptr) << i;
    // The control peer is written by the first apply and left out of the second and third.
    EXPECT_EQ(peerIn(r, k.c) != nullptr, i == 0);
  }
}

TEST_F(KernelBackend, ListenPortCheck) {
  auto dp = make("amneziawg");
  // Binding to port 0 lets the system pick a free port, and getsockname puts the choice into sa.
  // The same sa is used again further down to take the very same port a second time.
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t busy = ntohs(sa.sin6_port);

  InterfaceSpec spec = baseSpec(iface, k);
  spec.ListenPort = busy;
  // Clears the history so that the check for no writes covers just the apply that follows.
  s.model.ClearSets();
  auto st = dp->ApplyConfig(kCtx, spec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            fmt::format("kernel: P2P-порт {} занят (iface {}): listen udp :{}: bind: address already in use — "
                        "освободите порт (чужой процесс или профиль кластера) либо задайте DROVANTIS_P2P_PORT для узла",
                        busy, iface, busy));
  EXPECT_TRUE(s.model.Sets().empty());  // the device was not touched
  ::close(fd);

  // With the socket closed, the same spec goes through unchanged.
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  EXPECT_EQ(lastSet().port, busy);
  EXPECT_EQ(s.model.Device(iface)->port, busy);
  // The device's own port is not checked again, even if taken meanwhile
  // (a real module holds it itself).
  fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_TRUE(dp->ApplyConfig(kCtx, spec));
  EXPECT_EQ(lastSet().port, busy);
  ::close(fd);
}

// Follows the trust-source mark of one peer through applies that send it, omit it and send it
// again. An accepted mark is not by itself a reason to write the peer again, but any write of that
// peer includes it.
TEST_F(KernelBackend, TrustSourceSentOnceWhileAccepted) {
  auto dp = make("amneziadv");
  EXPECT_TRUE(dp->SupportsTrustSrc());
  InterfaceSpec spec = baseSpec(iface, k);
  spec.Peers[0].TrustSrc = true;
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  EXPECT_EQ(peerIn(lastSet(), k.a)->trustSrc, std::optional<uint8_t>(1));
  // The peer that did not ask for it carries no attribute at all, not a zero.
  EXPECT_FALSE(peerIn(lastSet(), k.b)->trustSrc);
  EXPECT_TRUE(s.model.Device(iface)->peers[0].trustSrc);

  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  EXPECT_TRUE(lastSet().peers.empty());

  // Re-sent for another reason, the peer carries it again.
  spec.Peers[0].Keepalive = 10;
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  EXPECT_EQ(peerIn(lastSet(), k.a)->trustSrc, std::optional<uint8_t>(1));

  // After a removal the peer is due again when it comes back.
  auto gone = spec;
  // Only the copy loses k.a; spec keeps it, so the peer can come back with exactly the settings it
  // had.
  gone.Peers.erase(gone.Peers.begin());
  ASSERT_TRUE(dp->ApplyConfig(kCtx, gone));
  // The device no longer has k.a, so it is created afresh and needs the mark again. A back-end
  // that still counted it as sent would leave the new peer without it.
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  EXPECT_EQ(peerIn(lastSet(), k.a)->trustSrc, std::optional<uint8_t>(1));

  // The plain module never gets it.
  auto aw = *New("amneziawg", iface + "w");
  EXPECT_FALSE(aw->SupportsTrustSrc());
}

TEST(KernelTrust, RefusalSwitchesItOffForGood) {
  auto adv = kmodsim::Module("amneziadv");
  adv.trustSrc = false;
  Standin s({adv});
  auto cap = std::make_shared<LogCapture>();
  // The capture is in place before the back-end exists, so the message about the refusal cannot be
  // missed.
  logx::Init({.Level = "info", .Output = cap});
  std::string iface = fmt::format("dvt{}", ::getpid() % 100000);
  auto dp = *New("amneziadv", iface);
  ASSERT_TRUE(dp->EnsureInterface(kCtx));
  Keys k;
  InterfaceSpec spec = baseSpec(iface, k);
  spec.Peers[0].TrustSrc = true;
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  auto sets = s.model.Sets();
  // One apply makes two writes: the first with trust-source fails with EINVAL, the second without
  // it is accepted.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].err, EINVAL);
  EXPECT_EQ(sets[1].err, 0);
  EXPECT_FALSE(peerIn(sets[1], k.a)->trustSrc);
  EXPECT_FALSE(dp->SupportsTrustSrc());
  EXPECT_NE(cap->Text().find("dp: kernel amneziadv не поддерживает trust-src (relay-chain выключен): netlink: "
                             "invalid argument"),
            std::string::npos)
      << cap->Text();

  // Later calls carry no trust-source and log nothing more.
  spec.Peers[0].Keepalive = 5;
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  // Three in total, so this apply made one write, not a refused one and a repeat.
  EXPECT_EQ(s.model.Sets().size(), 3u);
  EXPECT_FALSE(peerIn(s.model.Sets().back(), k.a)->trustSrc);
  auto text = cap->Text();
  // The first and the last occurrence are at the same place, so the word was logged exactly once
  // over both applies.
  EXPECT_EQ(text.find("trust-src"), text.rfind("trust-src"));
  // Set up the logger again without the capture, so that later tests do not write into it.
  logx::Init({.Level = "info"});
  ASSERT_TRUE(dp->Close());
}

// The module here does accept trust-source; the write fails because of a 16-byte key where 32 are
// needed. The failure switches trust-source off just the same, and the caller gets the error about
// the key.
TEST(KernelTrust, RefusalForAnotherCauseStillSwitchesItOff) {
  Standin s(kmodtest::Both());
  std::string iface = fmt::format("dvu{}", ::getpid() % 100000);
  auto dp = *New("amneziadv", iface);
  ASSERT_TRUE(dp->EnsureInterface(kCtx));
  Keys k;
  InterfaceSpec spec = baseSpec(iface, k);
  spec.Peers[0].TrustSrc = true;
  spec.Obfusc.HeaderProtectionKey.assign(16, 1);
  auto st = dp->ApplyConfig(kCtx, spec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ожидался 32-байтовый ключ, получено 16");
  EXPECT_FALSE(dp->SupportsTrustSrc());
  ASSERT_TRUE(dp->Close());
}

// Single-peer calls next to the full apply: each changes one thing on the device and leaves the
// peer's other settings as they are.
TEST_F(KernelBackend, PeerWritesAndProbes) {
  auto dp = make("amneziadv");
  InterfaceSpec spec = baseSpec(iface, k);
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));

  ASSERT_TRUE(dp->SetPeerAllowed(kCtx, k.a, {"10.99.0.1/32", "10.50.0.0/24"}));
  EXPECT_EQ(s.model.Device(iface)->peers[0].AllowedTexts(), (std::vector<std::string>{"10.99.0.1/32", "10.50.0.0/24"}));
  // Flags 2 and 4 together replace the whole list but do not create a peer.
  EXPECT_EQ(lastSet().peers[0].flags, 2u | 4u);
  // An empty list is a real value: it takes away all the allowed IPs the peer had.
  ASSERT_TRUE(dp->SetPeerAllowed(kCtx, k.a, {}));
  EXPECT_TRUE(s.model.Device(iface)->peers[0].allowed.empty());

  ASSERT_TRUE(dp->SetPeerEndpoint(kCtx, k.b, "198.51.100.7:9"));
  EXPECT_EQ(s.model.Device(iface)->peers[1].EndpointText(), "198.51.100.7:9");
  // Flag 4 without 2, so the allowed IPs are kept. The record holds just this one peer, which is
  // why k.b is index 0 here and index 1 in the device.
  EXPECT_EQ(lastSet().peers[0].flags, 4u);
  size_t sets = s.model.Sets().size();
  // An empty endpoint means nothing to set: the call succeeds and the number of writes stays the
  // same.
  ASSERT_TRUE(dp->SetPeerEndpoint(kCtx, k.b, ""));
  EXPECT_EQ(s.model.Sets().size(), sets);

  ASSERT_TRUE(dp->SendProbe(kCtx, k.a));
  EXPECT_TRUE(lastSet().peers[0].sendProbe);
  auto bfd = dp->BFDStats(kCtx);
  ASSERT_TRUE(bfd);
  // One probe was sent to k.a, so its sequence is 1, while k.b stays at 0.
  EXPECT_EQ(bfd->at(k.a).Seq, 1u);
  EXPECT_EQ(bfd->at(k.b).Seq, 0u);
  // A peer the device lacks is left alone.
  std::string stranger = pubKey();
  // Both calls report success for an unknown key, and the peer count below shows that neither
  // created the peer.
  ASSERT_TRUE(dp->SendProbe(kCtx, stranger));
  ASSERT_TRUE(dp->SetPeerAllowed(kCtx, stranger, {"10.1.1.1/32"}));
  EXPECT_EQ(s.model.Device(iface)->peers.size(), 2u);
}

TEST_F(KernelBackend, DeviceReads) {
  auto dp = make("amneziadv");
  s.model.SetPeersPerAnswer(1);  // three peers in three answers
  InterfaceSpec spec = baseSpec(iface, k);
  spec.ListenPort = 0;
  spec.Peers.push_back({.PublicKey = k.c, .AllowedIPs = {"10.99.0.9/32"}});
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  // The values differ from each other so that swapped fields show up. The two times are the same
  // instant in different units: 1700000000 seconds and 1700000000000000000 nanoseconds.
  s.model.UpdatePeer(iface, k.b, [](kmodsim::PeerRec& p) {
    p.rx = 100;
    p.tx = 200;
    p.lastHandshake = 1700000000;
    p.bfdRttNs = 1500;
    p.bfdLastOKTs = 1700000000000000000;
    p.bfdLoss = 2;
    p.bfdSeq = 7;
  });

  auto st = dp->CurrentState(kCtx);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Name, iface);
  // The state never holds the private key; the public key checked next must be the one that
  // belongs to it.
  EXPECT_TRUE(st->PrivateKey.empty());
  auto kp = WGKeypairFromPriv(spec.PrivateKey);
  EXPECT_EQ(st->PublicKey, kp->PubBase64());
  ASSERT_EQ(st->Peers.size(), 3u);
  EXPECT_EQ(st->Peers[1], (PeerState{k.b, "[2001:db8::3]:4000", {"10.99.0.3/32", "10.98.0.0/16"}, 1700000000, 100, 200}));
  EXPECT_EQ(st->Peers[2].PublicKey, k.c);

  auto c = dp->Counters(kCtx);
  EXPECT_EQ(c->at(k.b), (dataplane::Counters{100, 200}));
  // A peer without traffic is listed with zeros, not left out; at() would throw on a missing key.
  EXPECT_EQ(c->at(k.a), (dataplane::Counters{0, 0}));
  EXPECT_EQ(dp->Handshakes(kCtx)->at(k.b).LastHandshake, 1700000000);
  EXPECT_EQ(dp->BFDStats(kCtx)->at(k.b), (BFDPeerStats{1500, 1700000000000000000, 2, 7}));
  dp->RekeyAll();  // the module rekeys by itself
}

TEST_F(KernelBackend, LargeDeviceInOneRequestAndManyAnswers) {
  auto dp = make("amneziawg");
  InterfaceSpec spec = baseSpec(iface, k);
  spec.Peers.clear();
  for (int i = 0; i < 300; ++i) {
    spec.Peers.push_back({.PublicKey = pubKey(),
                          .AllowedIPs = {fmt::format("10.{}.{}.1/32", 100 + i / 200, i % 200)},
                          .Endpoint = fmt::format("192.0.2.{}:{}", i % 250 + 1, 20000 + i)});
  }
  s.model.ClearSets();
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  ASSERT_EQ(s.model.Sets().size(), 1u);
  EXPECT_EQ(s.model.Sets()[0].peers.size(), 300u);
  // Read back over many answers packed into several datagrams.
  auto st = dp->CurrentState(kCtx);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->Peers.size(), 300u);
  for (size_t i = 0; i < 300; ++i) {
    // The order is compared too, so answers must be joined in the order they came.
    ASSERT_EQ(st->Peers[i].PublicKey, spec.Peers[i].PublicKey) << i;
    ASSERT_EQ(st->Peers[i].Endpoint, spec.Peers[i].Endpoint) << i;
  }
  ASSERT_TRUE(dp->ApplyConfig(kCtx, spec));
  // A peer lost or altered on the way back would look different from the spec and be sent again,
  // so an empty list proves that all 300 were read correctly.
  EXPECT_TRUE(s.model.Sets().back().peers.empty());
}

TEST_F(KernelBackend, Failures) {
  // The interface is never created, so the module answers but has no such device.
  auto missing = *New("amneziawg", iface + "x");
  auto st = missing->CurrentState(kCtx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "kernel get: netlink: no such device");
  EXPECT_EQ(missing->Counters(kCtx).error().Message(), "kernel get: netlink: no such device");
  EXPECT_EQ(missing->BFDStats(kCtx).error().Message(), "kernel get: netlink: no such device");
  // An unreadable device is applied to as if empty; the write then fails.
  auto ap = missing->ApplyConfig(kCtx, baseSpec(iface + "x", k));
  ASSERT_FALSE(ap);
  // The failed read inside ApplyConfig is not what the caller sees: the message lacks the "kernel
  // get" prefix and comes from the write.
  EXPECT_EQ(ap.error().Message(), "netlink: no such device");
  EXPECT_TRUE(missing->Close());
}

TEST(KernelNoFamily, FamilyMissing) {
  Standin s({kmodsim::Module("amneziawg")});
  std::string iface = fmt::format("dvf{}", ::getpid() % 100000);
  auto dp = *New("amneziadv", iface);
  Keys k;
  const std::string noFam = "kernel netlink: netlink: no such file or directory";
  EXPECT_EQ(dp->ApplyConfig(kCtx, baseSpec(iface, k)).error().Message(), noFam);
  EXPECT_EQ(dp->CurrentState(kCtx).error().Message(), noFam);
  EXPECT_EQ(dp->BFDStats(kCtx).error().Message(), noFam);
  EXPECT_EQ(dp->SendProbe(kCtx, k.a).error().Message(), noFam);
  EXPECT_EQ(dp->SetPeerAllowed(kCtx, k.a, {}).error().Message(), noFam);
  // EnsureInterface still tries to create the link, which this stand-in
  // has no type for.
  auto e = dp->EnsureInterface(kCtx);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), fmt::format("ip link add {}: netlink: operation not supported", iface));
  EXPECT_TRUE(dp->Close());
}

TEST(KernelIp, LinkOperationsRunIpWithoutTheStandin) {
  ::unsetenv("DROVANTIS_KMOD_STANDIN");
  auto fake = std::make_shared<base::FakeRunner>();
  fake->On("ip link add", {.exit_code = 2});
  base::SetDefaultRunner(fake);
  auto dp = *New("kernel", "drovantis7");
  // No module here: Close finds nothing and runs nothing, and an empty
  // endpoint never opens a socket (which would fail).
  EXPECT_TRUE(dp->Close());
  EXPECT_TRUE(dp->SetPeerEndpoint(kCtx, pubKey(), ""));
  // A real endpoint does need the socket, and without the module the call fails, still without
  // running a command.
  EXPECT_FALSE(dp->SetPeerEndpoint(kCtx, pubKey(), "192.0.2.1:1"));
  EXPECT_TRUE(fake->Calls().empty());
  auto st = dp->EnsureInterface(kCtx);
  // Put the default runner back before the assertions, because a failed ASSERT leaves the test at
  // once.
  base::SetDefaultRunner(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ip link add drovantis7: exit status 2");
  EXPECT_EQ(fake->Calls(), std::vector<std::string>{"ip link add dev drovantis7 type amneziawg"});
}

// Kinds are matched exactly: another case or a trailing newline is refused. So is "auto", which
// has to be resolved to a definite kind before New is called.
TEST(New, Kinds) {
  struct Case {
    std::string kind;
    std::string name;  // empty: fails
    bool trust;
  };
  std::vector<Case> cases = {{"kernel", "kernel", false},  {"amneziawg", "kernel", false},
                             {"amneziadv", "kernel", true}, {"userspace", "userspace", false},
                             {"Kernel", "", false},         {"auto", "", false},
                             {"", "", false},               {"wireguard\n", "", false}};
  for (const auto& c : cases) {
    auto dp = New(c.kind, "drovantis3");
    if (c.name.empty()) {
      ASSERT_FALSE(dp) << c.kind;
      EXPECT_EQ(dp.error().Message(), "dataplane: неизвестный бэкенд " + base::Quote(c.kind));
      continue;
    }
    ASSERT_TRUE(dp) << c.kind;
    EXPECT_EQ((*dp)->Name(), c.name) << c.kind;
    if (c.name == "kernel") {
      EXPECT_EQ((*dp)->SupportsTrustSrc(), c.trust) << c.kind;
      EXPECT_EQ((*dp)->IfaceName(), "drovantis3");
    }
  }
  // Both kernel kinds give the name "kernel", so the module behind them can only be told apart
  // through the concrete type.
  EXPECT_EQ(dynamic_cast<KernelDP*>(New("kernel", "x")->get())->Mod(), "amneziawg");
  EXPECT_EQ(dynamic_cast<KernelDP*>(New("amneziadv", "x")->get())->Mod(), "amneziadv");
  for (const char* k : {"kernel", "amneziawg", "amneziadv"}) EXPECT_TRUE(IsKernelKind(k)) << k;
  for (const char* k : {"userspace", "auto", "", "Kernel"}) EXPECT_FALSE(IsKernelKind(k)) << k;
}

}  // namespace
}  // namespace drovantis::dataplane

namespace drovantis::dataplane {
namespace {

// On this machine's kernel, in a namespace of the test's own: without the
// module every step fails the way the agent expects and leaves nothing.
TEST(KernelReal, WithoutTheModule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::unsetenv("DROVANTIS_KMOD_STANDIN");
  std::string out;
  // unshare moves just the calling thread to a new network namespace, so the work runs on a thread
  // of its own and the test runner stays where it was.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      out = "unshare failed";
      return;
    }
    auto dp = *New("kernel", "dvreal0");
    auto cur = dp->CurrentState(kCtx);
    if (cur) {
      out = "the module is loaded here";
      return;
    }
    // The steps are collected as one text joined by "|", which is compared as a whole after the
    // join. A mismatch then shows how far the sequence got.
    out = cur.error().Message() + "|";
    auto st = dp->EnsureInterface(kCtx);
    out += (st ? "ok" : st.error().Message()) + "|";
    out += dp->Close() ? "closed" : "close failed";
    base::ExecRunner r;
    auto links = r.Run("ip", {"-o", "link", "show", "dvreal0"});
    // ip exits with an error when the interface does not exist, which is the wanted outcome here.
    out += links && links->exit_code != 0 ? "|gone" : "|left";
  });
  t.join();
  if (out == "the module is loaded here") GTEST_SKIP() << out;
  EXPECT_EQ(out,
            "kernel netlink: netlink: no such file or directory|ip link add dvreal0: exit status 2|closed|gone");
}

}  // namespace
}  // namespace drovantis::dataplane
