/*
 * Tests a debug HTTP listener, the pages it serves and the profile data behind them. The Served
 * fixture binds a free loopback port, runs the accept loop on its own thread and talks to it
 * through an HTTP client, or through a raw socket where the client has to misbehave. Profiles are
 * checked by unpacking gzip and decoding the protobuf with a small reader written here, so the
 * encoder is not tested against itself. The remaining tests call address parsing, request
 * recording and profile conversion directly.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/base/tasks.h"
#include "internal/metricsx/listener.h"
#include "internal/metricsx/metricsx.h"
#include "internal/metricsx/pprof.h"
#include "internal/metricsx/requests.h"

namespace drovantis::metricsx {
namespace {

TEST(BindAddr, EachFormOfThePprofFlag) {
  struct Case {
    std::string flag;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"6060", "127.0.0.1:6060"},
      {":6060", "127.0.0.1:6060"},
      {"0.0.0.0:6060", "127.0.0.1:6060"},
      {"127.0.0.1:6060", "127.0.0.1:6060"},
      {"localhost:6060", "localhost:6060"},
      {"[::1]:6060", "[::1]:6060"},
      {"10.0.0.5:6060", "10.0.0.5:6060"},
      {"[::]:6060", "[::]:6060"},
      // Not host:port: loopback with the rest appended, which then fails to bind.
      {"::1:6060", "127.0.0.1::1:6060"},
      {"[fe80::1", "127.0.0.1::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(BindAddr(c.flag), c.want) << c.flag;
}

TEST(BindAddr, LoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},  {"127.9.8.7", true}, {"localhost", true}, {"::1", true},
      {"128.0.0.1", false}, {"10.0.0.5", false}, {"::", false},       {"lan-host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(Listen, RefusesWhatCannotBeBound) {
  // Port 0 lets the kernel pick a free port. first stays alive to the end of the test, which keeps
  // that port taken for the second attempt.
  auto first = DebugListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().Message();
  std::string busy = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = DebugListener::Listen(busy);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen tcp " + busy + ": bind: address already in use");

  // Too many colons, a service name instead of a number, and a port above 65535. Just the prefix
  // is compared, leaving the wording of the reason open.
  for (const std::string addr : {"127.0.0.1::1:6060", "127.0.0.1:http", "127.0.0.1:70000"}) {
    auto bad = DebugListener::Listen(addr);
    ASSERT_FALSE(bad) << addr;
    EXPECT_TRUE(bad.error().Message().starts_with("listen tcp " + addr + ": ")) << bad.error().Message();
  }
}

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = DebugListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    // Serve runs on its own thread because it holds its caller until the listener is stopped. The
    // port is already bound, so the client below can be given its number at once.
    ASSERT_TRUE(threads_.Go("debug-serve", [this] { (void)listener_->Serve(); }));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", listener_->Port());
    client_->set_read_timeout(30, 0);
  }
  void TearDown() override {
    // Stop must come before Join, or Join would wait for an accept loop that nothing ends. The
    // null check covers a SetUp that failed to listen, since TearDown still runs then.
    if (listener_) listener_->Stop();
    threads_.Join();
  }
  // Retries when no response arrived at all; an error status such as 404 is a response and is
  // returned at once. The sleeps add up to about two seconds before a last attempt.
  httplib::Result Get(const std::string& path) {
    // The server may still be entering its accept loop.
    for (int i = 0; i < 200; ++i) {
      auto r = client_->Get(path);
      if (r) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return client_->Get(path);
  }

  std::unique_ptr<DebugListener> listener_;
  base::ThreadGroup threads_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(Served, ScrapeOfMetrics) {
  // Labels are passed as a flat list of name and value. The metric has a name of its own, and the
  // body is searched rather than compared whole, so other metrics in the process don't matter.
  IncBy("listener_test_scrapes_total", 3, {"iface", "drovantis0"});
  auto r = Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r->body.find("# TYPE listener_test_scrapes_total counter\n"
                         "listener_test_scrapes_total{iface=\"drovantis0\"} 3\n"),
            std::string::npos)
      << r->body;
}

TEST_F(Served, DebugPagesAndNothingElse) {
  // A fixed time one second after the epoch and a duration of 12 ms make the expected line on the
  // requests page exact.
  RecordRPC("/drovantis.v1.Node/FetchConfig", std::chrono::system_clock::time_point(std::chrono::seconds(1)),
            std::chrono::milliseconds(12), "OK");
  base::ThreadGroup named;
  std::atomic<bool> stop{false}, started{false};
  ASSERT_TRUE(named.Go("pages-marker", [&stop, &started] {
    started = true;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }));
  // The task names its thread before it runs, so once it runs the thread
  // list must show the name.
  while (!started) std::this_thread::yield();

  struct Page {
    std::string path;
    int status;
    std::string has;
  };
  const std::vector<Page> pages = {
      {"/debug/pprof/", 200, "href=\"profile?seconds=30\""},
      {"/debug/pprof/cmdline", 200, "test_metricsx"},
      {"/debug/pprof/threads", 200, "pages-marker"},
      {"/debug/pprof/heap", 200, "<malloc"},
      {"/debug/requests", 200, "1970-01-01T00:00:01.000Z          12ms  /drovantis.v1.Node/FetchConfig  OK\n"},
      {"/debug/pprof/goroutine", 404, ""},
      {"/debug/vars", 404, ""},
      {"/", 404, ""},
  };
  for (const auto& p : pages) {
    auto r = Get(p.path);
    ASSERT_TRUE(r) << p.path;
    EXPECT_EQ(r->status, p.status) << p.path;
    // For the 404 cases the expected text is empty, which is found in any body, so the status
    // alone decides.
    EXPECT_NE(r->body.find(p.has), std::string::npos) << p.path << ":\n" << r->body;
  }
  stop = true;
}

// GCC 12 at -O3 reports an overlapping copy (-Wrestrict) inside std::string's
// operator+ with a literal once it is inlined here: a known false positive of
// that compiler (GCC bug 105329); the strings are distinct.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(Requests, KeepsTheNewestHundred) {
  // 150 records overflow the store and push out m0 to m49, along with anything earlier tests
  // recorded. The list runs from newest to oldest, so it starts at m149 and ends at m50.
  for (int i = 0; i < 150; ++i) {
    RecordRPC("m" + std::to_string(i), std::chrono::system_clock::now(), std::chrono::microseconds(i), "OK");
  }
  std::vector<RPCRecord> recent = RecentRPCs();
  ASSERT_EQ(recent.size(), kRecentRPCs);
  EXPECT_EQ(recent.front().method, "m149");
  EXPECT_EQ(recent.back().method, "m50");
}
#pragma GCC diagnostic pop

// A minimal reader of the protobuf wire format: field number to the raw
// values (varints widened, length-delimited as bytes).
struct Field {
  uint64_t varint = 0;
  std::string bytes;
  bool is_bytes = false;
};
using Message = std::multimap<int, Field>;

// Takes seven bits per byte, lowest group first, and stops at a byte whose top bit is clear: AC 02
// gives 0x2c + (2 << 7) = 300. The bytes used are removed from in. Input that ends early or runs
// past ten bytes returns false.
bool ReadVarint(std::string_view& in, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    uint8_t b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    *v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// A tag holds the field number above three bits of wire type: 0x32 is field 6, length-delimited.
// Nested messages stay as raw bytes for the caller to parse again. Repeated fields keep their
// order, because a multimap inserts equal keys after those already present; the string table
// depends on that.
bool ParseMessage(std::string_view in, Message* out) {
  while (!in.empty()) {
    uint64_t tag;
    if (!ReadVarint(in, &tag)) return false;
    Field f;
    switch (tag & 7) {
      case 0:
        if (!ReadVarint(in, &f.varint)) return false;
        break;
      case 2: {
        uint64_t len;
        // The length is checked against what is left first, so a bad one fails the parse instead
        // of being silently shortened by substr.
        if (!ReadVarint(in, &len) || len > in.size()) return false;
        f.bytes = std::string(in.substr(0, len));
        f.is_bytes = true;
        in.remove_prefix(len);
        break;
      }
      default: return false;  // profile.proto uses no other wire types
    }
    if ((tag >> 3) == 0) return false;
    out->emplace(static_cast<int>(tag >> 3), std::move(f));
  }
  return true;
}

// Reads repeated numbers stored back to back in one field. A truncated last number ends the list
// without an error, so callers see fewer values.
std::vector<uint64_t> Packed(const std::string& b) {
  std::vector<uint64_t> out;
  std::string_view in(b);
  uint64_t v;
  while (!in.empty() && ReadVarint(in, &v)) out.push_back(v);
  return out;
}

std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own format.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc;
  // Each round empties the 64 KiB buffer into out. Truncated or damaged input ends the loop with a
  // code other than Z_STREAM_END, which the check below reports.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// The parts of a profile the tests look at, with string indexes already replaced by their text.
struct Decoded {
  std::vector<std::string> strings;
  std::vector<std::pair<std::string, std::string>> sample_types;
  std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> samples;  // locations, values
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> locations;                   // id -> mapping, address
  std::vector<std::string> mapping_files;
  uint64_t period = 0;
  uint64_t duration = 0;
};

Decoded Decode(const std::string& proto) {
  Decoded d;
  Message m;
  EXPECT_TRUE(ParseMessage(proto, &m));
  // Field numbers here are those of the pprof profile message. The string table is read first
  // because the other parts refer to it by index, and the format wants entry 0 to be empty. A bad
  // index becomes a visible marker instead of reading out of bounds.
  for (auto [it, end] = m.equal_range(6); it != end; ++it) d.strings.push_back(it->second.bytes);
  auto str = [&d](uint64_t i) { return i < d.strings.size() ? d.strings[i] : "<bad index>"; };
  EXPECT_FALSE(d.strings.empty());
  if (!d.strings.empty()) {
    EXPECT_EQ(d.strings[0], "");
  }
  for (auto [it, end] = m.equal_range(1); it != end; ++it) {
    Message vt;
    EXPECT_TRUE(ParseMessage(it->second.bytes, &vt));
    d.sample_types.emplace_back(str(vt.find(1)->second.varint), str(vt.find(2)->second.varint));
  }
  for (auto [it, end] = m.equal_range(2); it != end; ++it) {
    Message s;
    EXPECT_TRUE(ParseMessage(it->second.bytes, &s));
    d.samples.emplace_back(Packed(s.find(1)->second.bytes), Packed(s.find(2)->second.bytes));
  }
  for (auto [it, end] = m.equal_range(3); it != end; ++it) {
    Message mp;
    EXPECT_TRUE(ParseMessage(it->second.bytes, &mp));
    d.mapping_files.push_back(str(mp.find(5)->second.varint));
  }
  for (auto [it, end] = m.equal_range(4); it != end; ++it) {
    Message loc;
    EXPECT_TRUE(ParseMessage(it->second.bytes, &loc));
    // Protobuf encoders may leave out zero values, so an absent mapping is read as 0, meaning the
    // address belongs to no known mapping.
    uint64_t mapping = loc.count(2) ? loc.find(2)->second.varint : 0;
    d.locations[loc.find(1)->second.varint] = {mapping, loc.find(3)->second.varint};
  }
  if (m.count(12)) d.period = m.find(12)->second.varint;
  if (m.count(10)) d.duration = m.find(10)->second.varint;
  return d;
}

TEST(LegacyToPprof, SmallFixture) {
  // The input is a legacy CPU profile in machine words: a header with the period in microseconds,
  // then records of hit count, depth and addresses, then a trailer. The text of the memory map
  // follows directly.
  std::vector<uintptr_t> words = {0, 3, 0,      10000,  0,  // header, 10 ms period
                                  3, 2, 0x1010, 0x1234,     // 3 hits: leaf, then a return address
                                  1, 1, 0x1010,             // 1 hit of the same leaf alone
                                  2, 1, 0x9999,             // outside every mapping
                                  0, 1, 0};                 // trailer
  std::string raw(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(uintptr_t));
  raw +=
      "00001000-00002000 r-xp 00000000 08:01 42 /opt/prog\n"
      "00002000-00003000 rw-p 00001000 08:01 42 /opt/prog\n"
      "00004000-00005000 r-xp 00000000 00:00 0 [vdso]\n";
  // The last argument is the duration in nanoseconds and returns as d.duration. The period of
  // 10000 microseconds becomes 10,000,000 ns, so 3 hits are worth 30,000,000 ns of CPU time.
  auto proto = LegacyToPprof(raw, 1'000'000'000, 2'000'000'000);
  ASSERT_TRUE(proto) << proto.error().Message();
  Decoded d = Decode(*proto);
  using Types = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(d.sample_types, (Types{{"samples", "count"}, {"cpu", "nanoseconds"}}));
  EXPECT_EQ(d.period, 10'000'000u);
  EXPECT_EQ(d.duration, 2'000'000'000u);
  // Of the three map lines, the one that is both executable and backed by a file counts; the
  // writable data segment and [vdso] are left out.
  EXPECT_EQ(d.mapping_files, std::vector<std::string>{"/opt/prog"});
  ASSERT_EQ(d.samples.size(), 3u);
  EXPECT_EQ(d.samples[0].second, (std::vector<uint64_t>{3, 30'000'000}));
  EXPECT_EQ(d.samples[1].second, (std::vector<uint64_t>{1, 10'000'000}));
  // The shared leaf is one location; the caller's frame points into the call.
  ASSERT_EQ(d.samples[0].first.size(), 2u);
  EXPECT_EQ(d.samples[1].first, std::vector<uint64_t>{d.samples[0].first[0]});
  // The leaf 0x1010 is the sampled address and stays as it is. 0x1234 is a return address, already
  // past its call, so it is lowered by one to 0x1233 to fall on the calling line. 0x9999 lies
  // outside 0x1000-0x2000 and gets mapping 0.
  EXPECT_EQ(d.locations.at(d.samples[0].first[0]), (std::pair<uint64_t, uint64_t>{1, 0x1010}));
  EXPECT_EQ(d.locations.at(d.samples[0].first[1]), (std::pair<uint64_t, uint64_t>{1, 0x1233}));
  EXPECT_EQ(d.locations.at(d.samples[2].first[0]), (std::pair<uint64_t, uint64_t>{0, 0x9999}));

  struct Bad {
    std::string what;
    std::vector<uintptr_t> words;
  };
  // Each case breaks one rule: the second header word must be 3, a trailer must follow the last
  // record, a depth must fit in the words left (9 is claimed where 4 remain), and the header must
  // be complete.
  for (const Bad& b : {Bad{"wrong header", {0, 4, 0, 100, 0, 0, 1, 0}}, Bad{"no trailer", {0, 3, 0, 100, 0, 1, 1, 5}},
                       Bad{"depth beyond the end", {0, 3, 0, 100, 0, 1, 9, 5, 0, 1, 0}}, Bad{"too short", {0, 3}}}) {
    std::string r(reinterpret_cast<const char*>(b.words.data()), b.words.size() * sizeof(uintptr_t));
    EXPECT_FALSE(LegacyToPprof(r, 0, 0)) << b.what;
  }
}

TEST_F(Served, CPUProfileIsGzippedPprof) {
  std::atomic<bool> stop{false};
  base::ThreadGroup burn;
  // CPU profiling samples threads that are running, so an idle process could give an empty
  // profile. volatile keeps the compiler from removing the loop.
  ASSERT_TRUE(burn.Go("burn", [&stop] {
    volatile uint64_t x = 1;
    while (!stop) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  }));
  auto r = Get("/debug/pprof/profile?seconds=1");
  // The busy thread is stopped and joined before the first ASSERT about the response, so a failure
  // there cannot leave it spinning.
  stop = true;
  burn.Join();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_GE(r->body.size(), 2u);
  // 1f 8b are the two bytes that open a gzip stream.
  EXPECT_EQ(static_cast<uint8_t>(r->body[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(r->body[1]), 0x8b);

  Decoded d = Decode(Gunzip(r->body));
  using Types = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(d.sample_types, (Types{{"samples", "count"}, {"cpu", "nanoseconds"}}));
  EXPECT_GT(d.period, 0u);
  EXPECT_GE(d.duration, 1'000'000'000u);
  ASSERT_FALSE(d.samples.empty()) << "a busy thread ran for a second";
  for (const auto& [locs, values] : d.samples) {
    ASSERT_EQ(values.size(), 2u);
    // The second value is CPU time derived from the first, so it must be the exact product of hits
    // and period. The loop below checks that each address id used by a sample is also defined.
    EXPECT_EQ(values[1], values[0] * d.period);
    for (uint64_t id : locs) EXPECT_TRUE(d.locations.contains(id)) << id;
  }
  ASSERT_FALSE(d.mapping_files.empty());
  // pprof takes the first mapping to be the main program, so the test binary must lead the list.
  EXPECT_NE(d.mapping_files[0].find("test_metricsx"), std::string::npos) << d.mapping_files[0];
}

// A raw TCP client that can misbehave.
class RawConn {
 public:
  // A failed connect is kept in ok_ and not reported here, so a test that depends on the
  // connection asks Ok() first.
  explicit RawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawConn() { Close(); }
  bool Ok() const { return ok_; }
  // True means the kernel took the whole text in one call. MSG_NOSIGNAL turns a write to a closed
  // connection into an error; otherwise SIGPIPE would kill the test process.
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Read gives what arrives until the server closes or the wait ends;
  // closed tells which.
  std::string Read(std::chrono::milliseconds wait, bool* closed = nullptr) {
    std::string out;
    // The wait is one deadline for the whole call, not a limit per chunk, so a server that keeps
    // trickling data cannot stretch it.
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Time left is held at zero or above because a negative timeout makes poll wait forever. A
      // wait of 0 still polls once, which SlowAndIdleConnectionsAreBounded uses to check many
      // sockets quickly.
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      // An orderly close gives 0 and a reset gives -1; both count as closed.
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }
  // Setting fd_ to -1 makes a second call harmless, so the destructor can follow an explicit
  // Close.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// headers is the total including Host, so the loop starts at 1: headWith(100, 10) sends Host and
// 99 others.
std::string headWith(int headers, size_t each) {
  std::string h = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  for (int i = 1; i < headers; i++) h += fmt::format("X-{}: {}\r\n", i, std::string(each, 'v'));
  return h + "\r\n";
}

TEST_F(Served, HeadLimits) {
  // This request goes through the retrying Get, so the accept loop is known to run before raw
  // connections are made.
  ASSERT_TRUE(Get("/metrics"));
  struct Case {
    std::string head;
    std::string status;
  };
  // 100 headers pass and 101 do not. The third case stays under that count, so its refusal comes
  // from size alone; the last one goes far past the count.
  const std::vector<Case> cases = {
      {headWith(100, 10), "HTTP/1.1 200"},
      {headWith(101, 10), "HTTP/1.1 431"},
      {headWith(60, 1200), "HTTP/1.1 431"},  // 72 KB of head
      {headWith(100000, 1), "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    RawConn conn(listener_->Port());
    ASSERT_TRUE(conn.Ok());
    // The result is ignored because the server may answer 431 and close before it has taken a very
    // large head.
    conn.Send(c.head);
    EXPECT_TRUE(conn.Read(std::chrono::seconds(10)).starts_with(c.status)) << c.head.size();
  }
}

// Trickled heads neither block the pages nor keep their connections past
// the head's time limit; connections beyond the cap are closed at once.
TEST_F(Served, SlowAndIdleConnectionsAreBounded) {
  ASSERT_TRUE(Get("/metrics"));
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 20; i++) {
    slow.push_back(std::make_unique<RawConn>(listener_->Port()));
    // The head has no closing blank line, so the server goes on waiting for the rest of it.
    slow.back()->Send("GET /metrics HTTP/1.1\r\nX-Slow: ");
  }
  auto start = std::chrono::steady_clock::now();
  // Calls the client directly, since the retries in Get would blur the time measured. One stalled
  // head that blocked the server would push it past three seconds.
  auto r = client_->Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // 20 slow ones and 44 idle ones fill the 64 places; 36 more are turned away.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 80; i++) idle.push_back(std::make_unique<RawConn>(listener_->Port()));
  int turnedAway = 0;
  std::vector<bool> ended(idle.size());
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       turnedAway < 36 && std::chrono::steady_clock::now() < until;) {
    for (size_t i = 0; i < idle.size(); i++) {
      bool closed = false;
      // ended stops a closed connection from being counted twice. Waiting 0 ms on each keeps a
      // pass over all 80 short.
      if (!ended[i]) idle[i]->Read(std::chrono::milliseconds(0), &closed);
      if (closed) ended[i] = true, turnedAway++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(turnedAway, 36);
  // The head's time limit ends the slow ones.
  for (auto& c : slow) {
    bool closed = false;
    // The slow connections send nothing more and are not closed from this side, so an end within
    // 15 seconds must come from the server.
    c->Read(std::chrono::seconds(15), &closed);
    EXPECT_TRUE(closed);
  }
}

// Looks for the name prefix directly in /tmp. If the directory cannot be opened the answer is
// false, the same as finding nothing.
bool profileFileExists() {
  DIR* d = ::opendir("/tmp");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) found |= std::string_view(e->d_name).starts_with("drovantis-cpuprofile-");
  ::closedir(d);
  return found;
}

// A profile whose client leaves stops, freeing the profiler for the next
// one, and its data never shows as a file.
TEST_F(Served, AbandonedProfileStops) {
  ASSERT_TRUE(Get("/metrics"));
  {
    RawConn conn(listener_->Port());
    // Even when capped to 300 seconds, this profile would outlast the ten seconds of retries
    // below, so the later success shows that it was cut short.
    conn.Send("GET /debug/pprof/profile?seconds=100000 HTTP/1.1\r\nHost: x\r\n\r\n");
    // Gives the profile time to start. The connection closes at the end of this block, and that is
    // the client leaving.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(profileFileExists());
  }
  std::optional<int> status;
  // Until the abandoned profile has stopped, the server may answer with another status, so the
  // request is repeated. The last status is kept for the check after the loop.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    auto r = client_->Get("/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(r);
    status = r->status;
    if (r->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

TEST(ProfileSeconds, DefaultAndCap) {
  struct Case {
    std::string param;
    int64_t want;
  };
  // An empty, unreadable, zero or negative value falls back to 30 seconds, and larger ones are cut
  // at 300.
  const std::vector<Case> cases = {{"", 30}, {"x", 30}, {"0", 30}, {"-5", 30}, {"1", 1}, {"300", 300}, {"100000", 300}};
  for (const auto& c : cases) EXPECT_EQ(ProfileSeconds(c.param).count(), c.want) << c.param;
}

}  // namespace
}  // namespace drovantis::metricsx

namespace drovantis::metricsx {
namespace {

// GCC 12 at -O3 reports an overlapping copy (-Wrestrict) inside std::string's
// operator+ with a literal once it is inlined here: a known false positive of
// that compiler (GCC bug 105329); the strings are distinct.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(StartPprof, ColonPortServesOnLoopback) {
  int port = 0;
  {
    // Finds a free port and releases it when the block ends, because StartPprof takes its address
    // as text and must be able to bind it.
    auto probe = DebugListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(probe);
    port = (*probe)->Port();
  }
  StartPprof(":" + std::to_string(port));
  httplib::Client c("127.0.0.1", port);
  httplib::Result r = c.Get("/metrics");
  // The listener runs in the background, so the first requests may fail; the sleeps allow about
  // three seconds for it to answer.
  for (int i = 0; i < 300 && !r; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = c.Get("/metrics");
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  StartPprof("");  // off: starts nothing
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace drovantis::metricsx
