// The client over a scripted transport: family resolution, acknowledgements
// and errors, dumps spread over several answers and several messages in
// one datagram, and the debug trace.
#include <cstdlib>
#include <deque>

#include <gtest/gtest.h>

#include "internal/dataplane/kernel/netlink/netlink.h"
#include "tests/dataplane/kernel/netlink/nl_bytes.h"

namespace drovantis::netlink {
namespace {

using namespace nltest;

// The transport is moved into the client, so the test keeps its own shared_ptr to this state and
// can look at sent after the calls.
struct Script {
  std::deque<Bytes> replies;
  std::vector<Bytes> sent;
};

class ScriptTransport : public Transport {
 public:
  explicit ScriptTransport(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  base::Status Send(std::span<const uint8_t> msg) override {
    s_->sent.emplace_back(msg.begin(), msg.end());
    return base::Ok();
  }
  // Each call hands over one whole datagram from the front. An empty queue is an error, not a
  // wait, so a client that reads past the script fails at once instead of hanging the test.
  base::Result<size_t> Recv(std::span<uint8_t> buf) override {
    if (s_->replies.empty()) return base::Failf("resource temporarily unavailable");
    Bytes d = std::move(s_->replies.front());
    s_->replies.pop_front();
    std::copy(d.begin(), d.end(), buf.begin());
    return d.size();
  }

 private:
  std::shared_ptr<Script> s_;
};

// Type 16 is the controller's fixed id. The family id travels as a 16-bit value in attribute 1,
// and the name in attribute 2 counts its closing zero.
Bytes familyReply(uint16_t id) {
  return Msg(16, 0, 1, Cat({Attr(1, U16(id)), Attr(2, {'a', 'm', 'n', 'e', 'z', 'i', 'a', 'w', 'g', 0})}));
}

std::pair<std::unique_ptr<Client>, std::shared_ptr<Script>> client(std::deque<Bytes> replies) {
  auto s = std::make_shared<Script>();
  s->replies = std::move(replies);
  return {std::make_unique<Client>(std::make_unique<ScriptTransport>(s)), s};
}

TEST(Client, ResolveFamily) {
  {
    // Family answer and acknowledgement packed in one datagram.
    auto [c, s] = client({Cat({familyReply(0x1d), Ack()})});
    ASSERT_TRUE(c->ResolveFamily("amneziawg"));
    EXPECT_EQ(c->family(), 0x1d);
    ASSERT_EQ(s->sent.size(), 1u);
    // 0x24 is 36: 20 bytes of headers and a 16-byte name attribute. The attribute's own length
    // 0x0e is 4 + 10 and leaves out the two padding bytes, which the message length does count.
    EXPECT_EQ(ToHex(s->sent[0]),
              ToHex(Hex("24000000 1000 0500 01000000 00000000 03010000 0e00 0200 616d6e657a6961776700 0000")));
  }
  {
    // A short datagram and a short message are passed over.
    auto [c, s] = client({Hex("0102"), Msg(16, 0, 1, {}), familyReply(0x21), Ack()});
    ASSERT_TRUE(c->ResolveFamily("amneziawg"));
    EXPECT_EQ(c->family(), 0x21);
  }
  {
    // The code is a negative errno, here ENOENT, and has to come out as text.
    auto [c, s] = client({Ack(-2)});
    auto st = c->ResolveFamily("amneziawg");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "netlink: no such file or directory");
  }
  {
    // An acknowledgement before any number keeps reading.
    auto [c, s] = client({Ack(), familyReply(0x22), Ack()});
    ASSERT_TRUE(c->ResolveFamily("amneziawg"));
    EXPECT_EQ(c->family(), 0x22);
  }
  {
    auto [c, s] = client({});
    auto st = c->ResolveFamily("x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "netlink recv: resource temporarily unavailable");
  }
}

TEST(Client, BadMessageLength) {
  for (uint32_t l : {15u, 40u}) {
    // The datagram really holds 20 bytes, so 15 is below the 16-byte header and 40 runs past the
    // end. Type 3 would end the dump, so the length has to be checked before the type.
    Bytes d = Cat({U32(l), U16(3), U16(0), U32(1), U32(0), U32(0)});
    auto [c, s] = client({d});
    auto r = c->Get("wg0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "netlink: bad msg len " + std::to_string(l));
  }
}

TEST(Client, SetAnswers) {
  {
    auto [c, s] = client({Ack()});
    ASSERT_TRUE(c->Set({.Ifname = "wg0"}));
    ASSERT_EQ(s->sent.size(), 1u);
    EXPECT_EQ(s->sent[0][4], 0);  // family 0 until resolved
    // Low byte of the flags: NLM_F_REQUEST (1) plus NLM_F_ACK (4), so a successful set is answered
    // too.
    EXPECT_EQ(s->sent[0][6], 5);
  }
  {
    auto [c, s] = client({Ack(-19)});
    auto st = c->Set({.Ifname = "wg0"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "netlink: no such device");
  }
  {
    // Any other answer counts as success.
    auto [c, s] = client({Msg(0x1d, 0, 1, {})});
    EXPECT_TRUE(c->Set({.Ifname = "wg0"}));
  }
  {
    // A key error is reported before anything is sent.
    auto [c, s] = client({Ack()});
    auto st = c->Set({.Ifname = "wg0", .PrivateKey = "AQEBAQEBAQEBAQEBAQEBAQ=="});
    ASSERT_FALSE(st);
    EXPECT_TRUE(s->sent.empty());
  }
}

// Each fill adds one peer whose 32-byte public key repeats that byte. Name and port are repeated
// in every answer, and flag 2 marks a part of a multipart dump.
Bytes devAnswer(std::initializer_list<uint8_t> fills) {
  Bytes peers;
  for (uint8_t f : fills) peers = Cat({peers, Nest(0, Attr(1, Key(f)))});
  return Msg(0x1d, 2, 0, Cat({Attr(2, {'w', 'g', '0', 0}), Attr(6, U16(51820)), Nest(8, peers)}));
}

TEST(Client, DumpOverSeveralAnswers) {
  // Three answers, two of them in one datagram, then the end.
  auto [c, s] = client({devAnswer({1}), Cat({devAnswer({2, 3}), devAnswer({4})}), Done()});
  auto st = c->Get("wg0");
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->Peers.size(), 4u);
  // Fills run 1 to 4 across the datagram borders, so this checks that peers are appended in
  // arrival order.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(st->Peers[i].PublicKey, B64Encode(Key(uint8_t(i + 1))));
  EXPECT_EQ(st->Ifname, "wg0");
  EXPECT_EQ(st->ListenPort, 51820);
  ASSERT_EQ(s->sent.size(), 1u);
  // Flags 0x0305 add NLM_F_DUMP (0x300) to request and acknowledge.
  EXPECT_EQ(ToHex(s->sent[0]), ToHex(Hex("1c000000 0000 0503 01000000 00000000 00030000 0800 0200 77673000")));
}

TEST(Client, DumpErrors) {
  {
    auto [c, s] = client({Ack(-19)});
    auto st = c->Get("nope0");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "netlink: no such device");
  }
  {
    // Fewer than 16 bytes left over after a message are dropped and the
    // next datagram is read.
    auto [c, s] = client({Cat({devAnswer({1}), Hex("0200 0100")}), Done()});
    auto st = c->Get("wg0");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Peers.size(), 1u);
  }
  {
    // An attribute length of 2 cannot cover its own 4-byte header.
    Bytes bad = Msg(0x1d, 2, 0, Hex("0200 0100"));
    auto [c, s] = client({bad, Done()});
    auto st = c->Get("wg0");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "attr: bad len");
  }
  {
    // Acknowledgements inside a dump are skipped.
    auto [c, s] = client({Ack(), devAnswer({1}), Done()});
    auto st = c->Get("wg0");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Peers.size(), 1u);
  }
}

TEST(Client, DebugTrace) {
  ::setenv("DROVANTIS_NL_DEBUG", "1", 1);
  testing::internal::CaptureStdout();
  {
    auto [c, s] = client({Ack()});
    ASSERT_TRUE(c->Set({.Ifname = "wg0", .PrivateKey = B64Encode(Key(1))}));
  }
  std::string out = testing::internal::GetCapturedStdout();
  ::unsetenv("DROVANTIS_NL_DEBUG");
  std::string x64(64, 'x');
  // The length byte 0x40 is 28 bytes up to the end of the name plus 36 for the key attribute. The
  // key's header 2400 0300 stays readable and its 32 bytes become 64 x characters.
  EXPECT_EQ(out,
            "buildMsg cmd=1 vers=3 [16]=1 [17]=3\n"
            "nl >> [16]=1 [17]=3 400000000000050001000000000000000103000008000200776730002400" "0300" +
                x64 +
                "\n"
                "nl << type=2 flags=0 n=36\n");
}

}  // namespace
}  // namespace drovantis::netlink
