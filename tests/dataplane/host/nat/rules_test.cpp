// Reading nft listings: which lines count as our rules and which handles
// are deleted.
#include "internal/dataplane/host/nat/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace drovantis::nat::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NatListing, MasqueradeLines) {
  struct Case {
    std::string line;
    bool has;                          // HasMasqFor eth0
    std::vector<std::string> handles;  // MasqHandles eth0
  };
  // The name eth01 must not pass for eth0, so a match on the leading characters is not enough. A
  // line without a handle still shows that the rule is there, but yields nothing to delete by.
  const std::vector<Case> cases = {
      {"oifname \"eth0\" masquerade # handle 7", true, {"7"}},
      {"oifname eth0 masquerade # handle 8", true, {"8"}},
      {"oifname \"eth01\" masquerade # handle 9", false, {}},
      {"oifname \"eth0\" accept # handle 3", false, {}},
      {"oifname \"eth0\" masquerade", true, {}},
      // The handle reader needs no blank after the bare name; the presence
      // test does.
      {"oifname eth0x masquerade # handle 11", false, {"11"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasMasqFor(c.line, "eth0"), c.has) << c.line;
    EXPECT_EQ(MasqHandles(c.line, "eth0"), c.handles) << c.line;
  }
  EXPECT_FALSE(HasMasqFor("", "eth0"));
  EXPECT_FALSE(HasMasqFor("oifname \"\" masquerade", ""));
}

TEST(NatListing, ForwardAcceptLines) {
  EXPECT_TRUE(IifAcceptMatch("iifname \"drovantis0\" accept", "drovantis0"));
  EXPECT_TRUE(IifAcceptMatch("iifname drovantis0 accept", "drovantis0"));
  EXPECT_FALSE(IifAcceptMatch("iifname \"drovantis01\" accept", "drovantis0"));
  EXPECT_FALSE(IifAcceptMatch("iifname \"drovantis0\" drop", "drovantis0"));
  EXPECT_FALSE(IifAcceptMatch("oifname \"drovantis0\" accept", "drovantis0"));

  // The uplink rule is known by its ct state part, so a plain accept on eth0 is not one. The last
  // check is the reverse: the tunnel's matcher must not take the ct state rule for its own.
  EXPECT_TRUE(UplinkAcceptMatch("iifname \"eth0\" ct state established,related accept # handle 4", "eth0"));
  EXPECT_FALSE(UplinkAcceptMatch("iifname \"eth0\" accept", "eth0"));
  EXPECT_FALSE(IifAcceptMatch("iifname \"eth0\" ct state established,related accept", "eth0"));

  const std::string listing =
      "table ip filter {\n"
      "\tchain FORWARD { # handle 1\n"
      "\t\ttype filter hook forward priority filter; policy drop;\n"
      "\t\tiifname \"drovantis0\" accept # handle 2\n"
      "\t\tiifname \"drovantis0\" counter packets 0 bytes 0 accept # handle 3\n"
      "\t\tiifname \"drovantis0\" accept # handle 12 \n"
      "\t}\n}\n";
  // Handle 3 is passed over because a counter stands between the name and accept, and handle 1
  // belongs to the chain. Handle 12 is found in spite of the blank after it, and the result keeps
  // the order of the listing.
  EXPECT_THAT(IifAcceptHandles(listing, "drovantis0"), ElementsAre("2", "12"));
  EXPECT_THAT(IifAcceptHandles(listing, "eth0"), IsEmpty());
}

}  // namespace
}  // namespace drovantis::nat::detail
