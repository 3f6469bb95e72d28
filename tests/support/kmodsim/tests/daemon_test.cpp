// The daemon's own switches, in state-only mode (no devices of the host
// are touched, so no namespace is needed).
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/dataplane/kernel/netlink/netlink.h"
#include "tests/support/kmodsim/tests/netns_local.h"

namespace drovantis::kmodsim {
namespace {

TEST(Daemon, ServesTheConfiguredModules) {
  std::string sock = fmt::format("/tmp/dv-kmodsimd-{}.sock", ::getpid());
  std::string bin = std::string(DROVANTIS_BINARY_DIR) + "/tests/support/kmodsim/cmd/drovantis-kmodsim";
  kmodtest::Daemon d("", {bin, "--state-only", "--modules", "amneziawg:legacy", sock}, "kmodsim: ready");
  ASSERT_TRUE(d.ready());
  ::setenv("DROVANTIS_KMOD_STANDIN", sock.c_str(), 1);
  EXPECT_EQ(netlink::OpenWith("amneziadv").error().Message(), "netlink: no such file or directory");
  auto aw = netlink::OpenWith("amneziawg");
  ASSERT_TRUE(aw);
  auto link = netlink::OpenWith(netlink::kStandinLinkFamily);
  ASSERT_TRUE(link);
  std::vector<uint8_t> a;
  netlink::putAttrBuf(a, 0, netlink::STANDIN_A_IFNAME, std::vector<uint8_t>{'d', 'v', '0', 0});
  netlink::putAttrBuf(a, 0, netlink::STANDIN_A_KIND, std::vector<uint8_t>{'a', 'm', 'n', 'e', 'z', 'i', 'a', 'w', 'g', 0});
  ASSERT_TRUE((*link)->Exec(netlink::STANDIN_CMD_LINK_ADD, a));
  // An older module: the header-protection key is refused, the rest taken.
  std::string k32(43, 'A');
  k32 += "=";
  EXPECT_FALSE((*aw)->Set({.Ifname = "dv0", .HeaderProtectionKey = k32}));
  EXPECT_TRUE((*aw)->Set({.Ifname = "dv0", .ListenPort = 0, .Obfuscation = {{"jc", 3}}}));
  auto st = (*aw)->Get("dv0");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Ifname, "dv0");
  ::unsetenv("DROVANTIS_KMOD_STANDIN");
}

}  // namespace
}  // namespace drovantis::kmodsim
