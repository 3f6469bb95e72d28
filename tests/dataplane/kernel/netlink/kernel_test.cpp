// Against the running kernel's generic-netlink controller.
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/dataplane/kernel/netlink/netlink.h"

namespace drovantis::netlink {
namespace {

TEST(Kernel, ControllerResolvesAndMissingFamilyFails) {
  ::unsetenv("DROVANTIS_KMOD_STANDIN");
  // nlctrl is the controller's own family, present wherever generic netlink is, so it resolves to
  // a fixed id without an extra module.
  auto ctrl = OpenWith("nlctrl");
  ASSERT_TRUE(ctrl) << ctrl.error().Message();
  EXPECT_EQ((*ctrl)->family(), GENL_ID_CTRL);
  EXPECT_TRUE((*ctrl)->Close());

  auto aw = OpenWith("amneziawg");
  // The checks below hold only on a kernel without that family.
  if (aw) GTEST_SKIP() << "this machine has the amneziawg family";
  EXPECT_EQ(aw.error().Message(), "netlink: no such file or directory");
  EXPECT_FALSE(Open());
}

}  // namespace
}  // namespace drovantis::netlink
