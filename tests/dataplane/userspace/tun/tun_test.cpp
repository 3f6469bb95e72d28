/*
 * Checks how a Tun frames packets, words its errors, configures its link and opens real devices.
 * Most tests put the Tun on one end of a Unix datagram socket pair, so a send on the other end is
 * what the next read returns, and a write can be received and compared byte by byte. With the
 * family header on, four extra bytes travel before the packet and are hidden from the caller.
 * SetUp runs against a fake command runner, which has to be installed before the call and taken
 * out afterwards. The tests that open devices skip themselves where the device node or root rights
 * are lacking.
 */
#include "internal/dataplane/userspace/tun/tun.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/command.h"
#include "tests/support/netns/ns_thread.h"

namespace drovantis::dataplane {
namespace {

// A Tun over one end of a datagram socket pair stands in for the kernel
// device: each send on the other end is one "packet".
struct PairTun {
  // Datagram sockets keep packet boundaries as a TUN descriptor does, and the non-blocking flag
  // lets an idle read return instead of hanging the test. The first descriptor is handed to the
  // Tun, so the destructor below closes just the other one.
  explicit PairTun(bool afHdr) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    tun = std::make_unique<Tun>(sv[0], "tun-test", afHdr);
    other = sv[1];
  }
  ~PairTun() { ::close(other); }
  std::unique_ptr<Tun> tun;
  int other;
};

TEST(TunHeaderForm, ReadsStripOrRefuseTheFamilyHeader) {
  struct Case {
    const char* name;
    std::vector<uint8_t> dgram;
    // Room for the packet without its family header. The last case sends 8 bytes, 4 of them
    // payload, and offers 2, which must be an error and not a cut packet.
    size_t bufLen;
    std::string wantErr;  // empty: success
    std::vector<uint8_t> want;
  };
  std::vector<Case> cases = {
      {"ipv4", {0, 0, 0, 2, 0x45, 1, 2}, 64, "", {0x45, 1, 2}},
      {"ipv6", {0, 0, 0, 30, 0x60, 9}, 64, "", {0x60, 9}},
      {"short", {0, 0, 0}, 64, "tun: afhdr датаграмма короче 4 байт: 3", {}},
      {"family", {0, 0, 0, 7, 0x45}, 64, "tun: afhdr неверный семейство-заголовок", {}},
      {"small buffer", {0, 0, 0, 2, 0x45, 1, 2, 3}, 2, "tun: afhdr буфер 2 меньше payload 4", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairTun p(true);
    ASSERT_EQ(::send(p.other, c.dgram.data(), c.dgram.size(), 0), ssize_t(c.dgram.size()));
    std::vector<uint8_t> buf(c.bufLen);
    auto n = p.tun->ReadPacket(nullptr, buf);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(n) << n.error().Message();
    // The returned count covers the payload alone: the 7-byte IPv4 datagram reads as 3.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), c.want);
  }
}

TEST(TunHeaderForm, WritesPrefixTheFamilyByVersion) {
  PairTun p(true);
  std::vector<uint8_t> v4 = {0x45, 0, 0, 20};
  auto n = p.tun->WritePacket(v4);
  ASSERT_TRUE(n);
  // The caller's 4 bytes are reported although 8 go out, so a caller comparing the count with its
  // packet length sees a full write.
  EXPECT_EQ(*n, 4u);
  uint8_t got[16];
  ASSERT_EQ(::recv(p.other, got, sizeof got, 0), 8);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 8), (std::vector<uint8_t>{0, 0, 0, 2, 0x45, 0, 0, 20}));

  std::vector<uint8_t> v6 = {0x60, 1};
  ASSERT_TRUE(p.tun->WritePacket(v6));
  ASSERT_EQ(::recv(p.other, got, sizeof got, 0), 6);
  // The family is a big-endian word, so its value sits in the fourth byte. IPv6 goes out as 30 and
  // not as Linux's AF_INET6, which is 10, so the host constant cannot take its place.
  EXPECT_EQ(got[3], 30);

  // The version is the high half of the first byte, 0x50 >> 4 = 5. An empty packet has no such
  // byte and needs an error of its own.
  std::vector<uint8_t> v5 = {0x50, 1};
  auto bad = p.tun->WritePacket(v5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "afhdr: не-IP версия 5");
  auto empty = p.tun->WritePacket({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "afhdr: пустой пакет");
}

TEST(TunPlainForm, IdleReadGivesZeroAndCloseIsIdempotent) {
  PairTun p(false);
  std::vector<uint8_t> buf(1600);
  auto n = p.tun->ReadPacket(nullptr, buf);
  ASSERT_TRUE(n);
  // Zero means that nothing is waiting at the moment; it is a success and not the end of the
  // stream.
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(p.tun->Close());
  EXPECT_TRUE(p.tun->Close());
  // poll() skips negative descriptors, so a closed device can stay in a poll set without harm.
  EXPECT_EQ(p.tun->PollFd(), -1);
}

TEST(TunPlainForm, RefusedWriteNamesDeviceLengthAndVersion) {
  // A read-only descriptor makes write() fail with EBADF, which tests the error text without a
  // real device.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Tun t(fd, "tun-ro", false);
  std::vector<uint8_t> v6(48, 0);
  v6[0] = 0x60;
  auto n = t.WritePacket(v6);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), fmt::format("tun write fd={} iface=tun-ro len=48 ipver=6: Bad file descriptor", fd));
}

TEST(TunSetUp, RunsLinkAddressAndRouteCommandsInOrder) {
  struct Case {
    std::string addr, subnet;
    int mtu;
    bool mtuRefused;
    std::vector<std::string> want;
  };
  const std::string up = "ip link set tun-test up";
  std::vector<Case> cases = {
      {"10.77.0.2", "10.77.0.0/24", 1420, false,
       {up, "ip link set tun-test mtu 1420", "ip addr add 10.77.0.2 dev tun-test",
        "ip route replace 10.77.0.0/24 dev tun-test"}},
      {"", "", 1407, false, {up, "ip link set tun-test mtu 1407"}},
      // A refused MTU leaves the link up and the rest configured.
      {"10.77.0.2", "10.77.0.0/24", 1420, true,
       {up, "ip link set tun-test mtu 1420", "ip addr add 10.77.0.2 dev tun-test",
        "ip route replace 10.77.0.0/24 dev tun-test"}},
      // Default subnets never go into the main table.
      {"10.77.0.2", "0.0.0.0/0", 1420, false,
       {up, "ip link set tun-test mtu 1420", "ip addr add 10.77.0.2 dev tun-test"}},
      {"", "::/0", 1420, false, {up, "ip link set tun-test mtu 1420"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnet + " " + std::to_string(c.mtu));
    auto fake = std::make_shared<base::FakeRunner>();
    // The address command fails in the cases that have an address, and SetUp must still go on to
    // the route command.
    fake->OnFail("ip addr", base::Error("ip missing"));  // a failing tool must not fail SetUp
    // Here the tool does run and exits with code 2, unlike the failure above, where it cannot be
    // run at all.
    if (c.mtuRefused) fake->On("ip link set tun-test mtu", base::CommandResult{2, "", "Error: mtu greater than device maximum."});
    base::SetDefaultRunner(fake);
    PairTun p(false);
    EXPECT_TRUE(p.tun->SetUp(c.addr, c.subnet, c.mtu));
    // The order counts as well as the content: the kernel refuses a route through a link that is
    // still down.
    EXPECT_EQ(fake->Calls(), c.want);
    base::SetDefaultRunner(nullptr);
  }
}

TEST(TunOpen, RefusesNamesThatDoNotFitTheKernelField) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  // The kernel's name field has 16 bytes including the closing zero, so 15 characters is the
  // longest name that fits.
  auto t = TUNOpen("drovantis-x12345");  // 16 bytes
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "tun: имя интерфейса слишком длинное: \"drovantis-x12345\"");
}

TEST(TunOpen, OpensNamedDevicesInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The process id keeps test runs that overlap from picking the same namespace name.
  testns::Netns ns(fmt::format("drvtun{}", ::getpid()));
  ASSERT_TRUE(ns.ok());
  ns.Run([] {
    auto def = TUNOpen("");
    ASSERT_TRUE(def) << def.error().Message();
    EXPECT_EQ((*def)->Name(), "drovantis0");
    EXPECT_NE(::if_nametoindex("drovantis0"), 0u);
    std::vector<uint8_t> buf(1600);
    // A fresh device has nothing queued, so this read would hang if the descriptor were opened in
    // blocking mode.
    auto n = (*def)->ReadPacket(nullptr, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);

    auto longest = TUNOpen("drovantis-x1234");  // 15 bytes
    ASSERT_TRUE(longest) << longest.error().Message();
    EXPECT_EQ((*longest)->Name(), "drovantis-x1234");
    (void)(*def)->Close();
    (void)(*longest)->Close();
    EXPECT_EQ(::if_nametoindex("drovantis0"), 0u);  // a non-persistent device leaves with its descriptor
  });
}

}  // namespace
}  // namespace drovantis::dataplane
