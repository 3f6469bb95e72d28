// Choosing the control connection: candidate order, one probe, the race
// and adopting its winner.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/agent/control/support.h"

namespace drovantis::agent {
namespace {

using testing::HubSet;
using testing::ModeOf;
using testsupport::Reply;
using Clock = std::chrono::steady_clock;

// Renders the targets as "name=addr/pin" joined by spaces, without the slash when the pin is
// empty, so that one string comparison checks order, address and pin together.
std::string Names(const std::vector<controlTarget>& ts) {
  std::string out;
  for (const auto& t : ts) out += (out.empty() ? "" : " ") + t.name + "=" + t.addr + (t.pin.empty() ? "" : "/" + t.pin);
  return out;
}

TEST(ControlCandidates, OrderTable) {
  struct Case {
    const char* name;
    std::string last, join;
    std::vector<KnownHub> hubs;
    std::string want;
  };
  // The entries "last" and "join" come from lastGoodAddr and addr, the others from knownHubs. An
  // address already listed is not repeated, but its pin is still looked up among the hubs. In the
  // last case j:1 belongs to hubs a and b with pins p1 and p2; one entry is left and it carries
  // p2.
  const Case cases[] = {
      {"nothing known", "", "", {}, ""},
      {"one address everywhere is probed once, as last", "h:1", "h:1",
       {{"a", "hub", "h:1", "", "pa", true}}, "last=h:1/pa"},
      {"last, join, then hubs in list order", "l:1", "j:1",
       {{"b", "hub", "b:1", "", "", true}, {"a", "hub", "a:1", "", "pa", true}},
       "last=l:1 join=j:1 b=b:1 a=a:1/pa"},
      {"observers and hubs without an endpoint are no candidates", "", "j:1",
       {{"o", "observer", "o:1", "", "po", true}, {"n", "hub", "", "", "pn", true}, {"a", "hub", "a:1", "", "", true}},
       "join=j:1 a=a:1"},
      {"a disabled hub is still a candidate", "", "",
       {{"a", "hub", "a:1", "", "", false}}, "a=a:1"},
      {"an observer's pin still serves its address", "o:1", "",
       {{"o", "observer", "o:1", "", "po", true}}, "last=o:1/po"},
      {"a later hub with the same endpoint gives the pin", "", "j:1",
       {{"a", "hub", "j:1", "", "p1", true}, {"b", "hub", "j:1", "", "p2", true}}, "join=j:1/p2"},
  };
  for (const auto& c : cases) {
    SpokeProfile p;
    p.lastGoodAddr = c.last;
    p.addr = c.join;
    p.knownHubs = c.hubs;
    EXPECT_EQ(Names(controlCandidates(p)), c.want) << c.name;
  }
  // A label is "name (addr)", or the bare address when the target has no name.
  EXPECT_EQ((controlTarget{"a", "h:1", ""}).label(), "a (h:1)");
  EXPECT_EQ((controlTarget{"", "h:1", ""}).label(), "h:1");
}

// Walks probeTarget through the replies a hub can give. The scripted answers stay in force from
// step to step, so the order of the steps matters.
TEST(ProbeTarget, AnswersAndFallbacks) {
  HubSet s;
  auto& hub = s.Start("hub-1");
  const controlTarget t{"hub-1", hub.Addr(), hub.Pin()};
  auto ctx = base::Context::Background();

  // A hub without Ping is probed with FetchConfig as the node.
  hub.Answer("Ping", Reply::Error(grpc::StatusCode::UNIMPLEMENTED));
  auto cl = probeTarget(s.P(), ctx, t);
  ASSERT_TRUE(cl) << cl.error().Message();
  EXPECT_FALSE((*cl)->Closed());
  auto fetched = hub.Requests("FetchConfig");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].As<::drovantis::v1::FetchRequest>().node_id(), "node-1");

  // Ping is still UNIMPLEMENTED here, so the fallback runs again, and this time its own error
  // becomes the result of the probe.
  hub.Answer("FetchConfig", Reply::Error(grpc::StatusCode::NOT_FOUND, "unknown node"));
  cl = probeTarget(s.P(), ctx, t);
  ASSERT_FALSE(cl);
  EXPECT_EQ(cl.error().Message(), "rpc error: code = NOT_FOUND desc = unknown node");

  // FetchConfig is still scripted to say NOT_FOUND. Getting UNAVAILABLE therefore shows that the
  // error is the one from Ping: only a hub without Ping earns the second call.
  hub.Answer("Ping", Reply::Error(grpc::StatusCode::UNAVAILABLE, "down"));
  cl = probeTarget(s.P(), ctx, t);
  ASSERT_FALSE(cl);
  EXPECT_EQ(*cl.error().RpcCode(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));

  // Another cluster's hub is adopted all the same, with a warning.
  ::drovantis::v1::PingResponse other;
  other.set_cluster("beta");
  hub.Answer("Ping", Reply::With(other));
  cl = probeTarget(s.P(), ctx, t);
  ASSERT_TRUE(cl);
  EXPECT_NE(s.Log().Text().find("probe[alpha]: hub-1 (" + hub.Addr() + ") ответил как кластер \"beta\" — ожидали \"alpha\""),
            std::string::npos);

  // A pin that does not match is no answer.
  ASSERT_TRUE(hub.Restart());
  cl = probeTarget(s.P(), ctx, controlTarget{"hub-1", hub.Addr(), std::string(64, '0')});
  ASSERT_FALSE(cl);
  EXPECT_TRUE(api::IsSPKIMismatch(cl.error())) << cl.error().Message();

  // A hub that answers too late is no answer either (2 s).
  hub.ClearScripts();
  // The 5 s delay is well past the limit of 2 s, and the bound of 3.5 s leaves 1.5 s for a slow
  // machine while still failing if the reply were waited for.
  hub.SetDelay("Ping", std::chrono::seconds(5));
  auto start = Clock::now();
  cl = probeTarget(s.P(), ctx, t);
  EXPECT_FALSE(cl);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3500));
}

// Races three hubs of which one can answer at once, then repeats the race with none left.
TEST(ProbeControl, FirstAnswerWinsAndTheRestEnd) {
  HubSet s;
  auto& slow = s.Start("slow");
  auto& fast = s.Start("fast");
  auto& dead = s.Start("dead");
  // Stopped after its start, so that the target carries an address on which nothing listens any
  // more.
  dead.Stop();
  slow.SetDelay("Ping", std::chrono::seconds(10));
  const std::vector<controlTarget> targets = {{"slow", slow.Addr(), slow.Pin()},
                                              {"dead", dead.Addr(), dead.Pin()},
                                              {"fast", fast.Addr(), fast.Pin()}};
  // The bound of 1.5 s lies below the 2 s limit of a single probe, so a race that waited even for
  // the slow hub's timeout would fail it.
  auto start = Clock::now();
  probeWinner w = probeControl(s.P(), base::Context::Background(), targets);
  // The slow hub's probe is cut short by the win, not waited out.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  ASSERT_TRUE(w.found);
  EXPECT_EQ(w.t.name, "fast");
  EXPECT_FALSE(w.cl->Closed());
  EXPECT_NE(s.Log().Text().find("probe-control[alpha]: победитель fast (" + fast.Addr() + ") из 3 кандидатов за "),
            std::string::npos);

  // Nobody answering, or nobody to ask.
  fast.Stop();
  // With dead stopped earlier, this leaves no hub listening, so the same targets must now give no
  // winner.
  slow.Stop();
  EXPECT_FALSE(probeControl(s.P(), base::Context::Background(), targets).found);
  EXPECT_FALSE(probeControl(s.P(), base::Context::Background(), {}).found);
}

// Without a winner every candidate says why it failed, once each, in the
// outage line: a wrong pin, a peer that speaks no TLS, one that answers
// too late, one that refuses the connection.
TEST(ProbeControl, EveryFailureSaysWhy) {
  HubSet s;
  auto& pinned = s.Start("pinned");
  auto& slow = s.Start("slow");
  auto& gone = s.Start("gone");
  slow.SetDelay("Ping", std::chrono::seconds(10));
  gone.Stop();
  // A listener that answers every connection with plain text: no TLS.
  const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname reads it back for
  // plainAddr.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(plain, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(plain, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string plainAddr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) {
      pollfd p{plain, POLLIN, 0};
      // The wait ends after 50 ms at the latest, so the loop sees stop soon. A blocking accept
      // without the poll could hang the join below.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(plain, nullptr, nullptr);
      // The recv waits for the client's first bytes, so the plain text comes as the answer to its
      // TLS hello.
      char buf[512];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, "HTTP/1.1 400 Bad Request\r\n\r\n", 28, MSG_NOSIGNAL);
      ::close(c);
    }
  });

  const std::vector<controlTarget> targets = {{"pinned", pinned.Addr(), std::string(64, '0')},
                                              {"plain", plainAddr, std::string(64, '0')},
                                              {"slow", slow.Addr(), slow.Pin()},
                                              {"gone", gone.Addr(), gone.Pin()}};
  probeWinner w = probeControl(s.P(), base::Context::Background(), targets);
  // The thread is joined before the first check that can leave the test: destroying a joinable
  // std::thread would end the whole process. The socket is closed after that, when the thread no
  // longer uses it.
  stop = true;
  closer.join();
  ::close(plain);
  ASSERT_FALSE(w.found);
  const std::vector<std::string> want = {
      "pinned (" + pinned.Addr() + "): пин не совпадает",
      "plain (" + plainAddr + "): TLS",
      "slow (" + slow.Addr() + "): таймаут",
      "gone (" + gone.Addr() + "): отказ соединения",
  };
  // The failures stand in the order of the targets, not in the order they happened: slow has to
  // run into its time limit, yet it comes before gone, which is refused at once.
  EXPECT_EQ(w.failures, want);
  // The list brings its own leading ": " and is empty without failures, so it can be put straight
  // after a message.
  EXPECT_EQ(failureList(w), ": " + w.failures[0] + "; " + w.failures[1] + "; " + w.failures[2] + "; " + w.failures[3]);
  EXPECT_EQ(failureList(probeWinner{}), "");
}

TEST(ProbeControl, OnlyTheAdoptedHubsPinIsRecorded) {
  // Which handshake finishes first can differ from run to run, so the race is held three times,
  // each with new hubs and a new profile.
  for (int round = 0; round < 3; ++round) {
    HubSet s;
    auto& a = s.Start("a");
    auto& b = s.Start("b");
    // Both complete a handshake; only b answers in time.
    a.SetDelay("Ping", std::chrono::seconds(10));
    // Neither target names a pin, so both hub keys are acceptable at first. Were the pin written
    // at the handshake, the key of a could end up in server.pin though b wins.
    probeWinner w =
        probeControl(s.P(), base::Context::Background(), {{"last", a.Addr(), ""}, {"join", b.Addr(), ""}});
    ASSERT_TRUE(w.found);
    EXPECT_EQ(w.t.name, "join");
    EXPECT_EQ(s.ServerPin(), b.Pin());
    EXPECT_EQ(ModeOf(s.P().dir + "/server.pin"), 0600u);
    // Listing the whole directory also catches a leftover file from the losing probe, which a look
    // at server.pin alone would miss.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(s.P().dir)) files.push_back(e.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"server.pin"});

    // From now on the recorded pin decides: a's key is refused.
    a.SetDelay("Ping", std::chrono::milliseconds(0));
    b.Stop();
    EXPECT_FALSE(probeControl(s.P(), base::Context::Background(), {{"last", a.Addr(), ""}}).found);
    // The refused key must not replace the recorded one.
    EXPECT_EQ(s.ServerPin(), b.Pin());
  }
}

// Follows one profile through two adoptions and then through saveLastAddr on its own, for an
// unchanged address and for a write that fails.
TEST(AdoptControl, ReplacesRegistersAndRemembers) {
  HubSet s;
  auto& h1 = s.Start("hub-1");
  auto& h2 = s.Start("hub-2");
  auto handler = api::NewLocalHandlerDefault({{"alpha", "spoke"}}, nullptr, "");
  auto c1 = *dialTarget(s.P(), {"hub-1", h1.Addr(), h1.Pin()});
  auto c2 = *dialTarget(s.P(), {"hub-2", h2.Addr(), h2.Pin()});
  const std::string last = s.P().dir + "/server.last";

  adoptControl(s.P(), c1, h1.Addr(), handler.get());
  // Profile and handler must share the very same client, both by cluster name and as the handler's
  // current one.
  EXPECT_EQ(currentClient(s.P()), c1);
  EXPECT_EQ(s.P().lastAddr, h1.Addr());
  EXPECT_EQ(handler->ClientFor("alpha"), c1);
  EXPECT_EQ(handler->GetClient(), c1);
  EXPECT_EQ(*base::ReadFile(last), h1.Addr());
  EXPECT_EQ(ModeOf(last), 0600u);

  adoptControl(s.P(), c2, h2.Addr(), handler.get());
  // The second adoption closes the client it replaces, so code that still holds c1 has a closed
  // connection.
  EXPECT_TRUE(c1->Closed());
  EXPECT_FALSE(c2->Closed());
  EXPECT_EQ(handler->ClientFor("alpha"), c2);
  EXPECT_EQ(*base::ReadFile(last), h2.Addr());

  // An unchanged address is not written again.
  std::filesystem::remove(last);
  saveLastAddr(s.P());
  EXPECT_FALSE(std::filesystem::exists(last));

  // A write that fails is logged once and not retried for that address.
  std::filesystem::create_directory(last);
  s.P().lastAddr = h1.Addr();
  saveLastAddr(s.P());
  saveLastAddr(s.P());
  EXPECT_EQ(s.Log().Count("agent[alpha]: сохранить " + last + ": "), 1u);
  // lastGoodAddr takes the new address although the write failed. The address thus counts as dealt
  // with, and the second call logs nothing.
  EXPECT_EQ(s.P().lastGoodAddr, h1.Addr());
}

}  // namespace
}  // namespace drovantis::agent
