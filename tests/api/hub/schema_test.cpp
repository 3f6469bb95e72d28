/*
 * Guards the protobuf schema shared with the hub by inspecting its descriptors and by comparing
 * serialized bytes. The first test walks the linked file descriptor and checks its numbering,
 * optional fields, maps and service methods. The others check what optional fields look like on
 * the wire and how enum values without a name are kept and printed.
 */
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "drovantis/v1/drovantis.pb.h"
#include "drovantis/v1/enum_text.h"

namespace drovantis::v1 {
namespace {

namespace pb = google::protobuf;

// Looks the schema up among the descriptors registered by the generated code; the result is null
// when the name is not found there.
const pb::FileDescriptor* File() {
  return pb::DescriptorPool::generated_pool()->FindFileByName("drovantis/v1/drovantis.proto");
}

// The file's shape is what keeps it wire-compatible with the hub: numbering,
// presence, map entries and the services' method lists.
TEST(Schema, FileShape) {
  const pb::FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "drovantis.v1");
  EXPECT_EQ(f->dependency_count(), 0);
  // Exact counts make an added or removed message fail here, and the map and optional totals
  // further down do the same for fields.
  EXPECT_EQ(f->message_type_count(), 82);

  int maps = 0, optionals = 0;
  for (int i = 0; i < f->message_type_count(); ++i) {
    const pb::Descriptor* m = f->message_type(i);
    SCOPED_TRACE(m->name());
    for (int j = 0; j < m->field_count(); ++j) {
      const pb::FieldDescriptor* fd = m->field(j);
      // Fields must be numbered from 1 upwards in declaration order without gaps: index 0 is field
      // 1, index 1 is field 2. Removing one from the middle, or declaring it out of order, fails
      // here.
      EXPECT_EQ(fd->number(), j + 1) << fd->name();
      EXPECT_FALSE(fd->has_default_value());
      if (fd->is_map()) ++maps;
      if (fd->has_optional_keyword()) {
        ++optionals;
        // An optional proto3 field is represented as a oneof with a single member, named after the
        // field with an underscore in front, such as "_enabled" for enabled.
        ASSERT_NE(fd->containing_oneof(), nullptr);
        EXPECT_EQ(fd->containing_oneof()->name(), "_" + fd->name());
      }
    }
    EXPECT_EQ(m->real_oneof_decl_count(), 0) << "only the synthetic oneofs of optional fields";
  }
  EXPECT_EQ(maps, 5);
  EXPECT_EQ(optionals, 13);

  // Protobuf names the hidden entry message of a map after its field, so cluster_config gives
  // ClusterConfigEntry.
  const pb::Descriptor* fetch = FetchResponse::descriptor();
  for (auto [field, entry] : {std::pair{"cluster_config", "ClusterConfigEntry"},
                              std::pair{"cluster_config_next", "ClusterConfigNextEntry"},
                              std::pair{"peer_net_epochs", "PeerNetEpochsEntry"}}) {
    EXPECT_EQ(fetch->FindFieldByName(field)->message_type()->name(), entry);
  }
  EXPECT_EQ(FetchRequest::descriptor()->FindFieldByName("node_id")->json_name(), "nodeId");
  EXPECT_EQ(AdminForwardRequest::descriptor()->FindFieldByName("args_json")->json_name(),
            "argsJson");

  // Gives an empty list for an unknown service, so that the comparison fails instead of the test
  // crashing. The order of the methods is compared too.
  auto methods = [&](const char* service) {
    std::vector<std::string> out;
    const pb::ServiceDescriptor* s = f->FindServiceByName(service);
    for (int i = 0; s && i < s->method_count(); ++i) out.push_back(s->method(i)->name());
    return out;
  };
  EXPECT_EQ(methods("Node"),
            (std::vector<std::string>{"Enroll", "FetchConfig", "Ping", "ReportStatus", "PullStatus",
                                      "RotateIdentity", "ForwardAdmin", "SetSelfSettings"}));
  EXPECT_EQ(methods("Admin"),
            (std::vector<std::string>{
                "ListNodes", "AddJoinKey", "PeerInvite", "ClusterInvite", "ClusterJoin",
                "ClusterRequests", "ClusterAccept", "ClusterDeny", "ClusterStatus", "RemoveNode",
                "RenameNode", "ClusterRemove", "ClusterTransferLeader", "PeerBlock", "PeerUnblock",
                "Dns", "ConfigExport", "NetworkStatus", "AuthIssue", "AuthRevoke", "AuthList",
                "AuthValidate", "ObfuscationRotate", "ObfuscationStatus", "NodeSetExitNode",
                "PeerSetChain", "ClusterConfigGet", "ClusterConfigSet", "SetNodeSettings",
                "NodeSetEndpoints"}));
  const pb::MethodDescriptor* stream = f->FindServiceByName("RaftTransport")->FindMethodByName("Stream");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->client_streaming());
  EXPECT_TRUE(stream->server_streaming());
}

TEST(Schema, ExplicitPresenceOnTheWire) {
  SetSelfSettingsRequest only_dns;
  only_dns.set_profile_dns(false);
  // Field 5, varint 0: the false value is written because it was set.
  EXPECT_EQ(only_dns.SerializeAsString(), std::string("\x28\x00", 2));

  SetNodeSettingsRequest node_only;
  node_only.set_node("n1");
  // 0x0a is field 1 with a length-delimited value (1 * 8 + 2), followed by the length 2 and "n1".
  // The unset optional fields add no bytes.
  EXPECT_EQ(node_only.SerializeAsString(), std::string("\x0a\x02n1", 4));

  HubEndpoint absent;
  HubEndpoint parsed;
  // ParseFromString clears the message first, so parsed can be used again below without keeping
  // anything from this round.
  ASSERT_TRUE(parsed.ParseFromString(absent.SerializeAsString()));
  EXPECT_FALSE(parsed.has_enabled());

  HubEndpoint disabled;
  disabled.set_enabled(false);
  ASSERT_TRUE(parsed.ParseFromString(disabled.SerializeAsString()));
  EXPECT_TRUE(parsed.has_enabled());
  EXPECT_FALSE(parsed.enabled());
}

TEST(Schema, EnumTextKeepsUnknownNumbers) {
  EXPECT_EQ(EnumText(OBFUSCATED), "OBFUSCATED");
  EXPECT_EQ(EnumText(PLAIN), "PLAIN");
  EXPECT_EQ(EnumText(ROUTE_FULL_TUNNEL), "ROUTE_FULL_TUNNEL");
  // A number without a name is printed in decimal.
  EXPECT_EQ(EnumText(static_cast<ClientRoute>(9)), "9");

  // mode = 5 as the hub might send it: field 9, varint 5.
  FetchResponse resp;
  // 0x48 is 9 * 8 + 0 = 72. Proto3 enums are open, so the unnamed 5 survives parsing and does not
  // fall back to the default.
  ASSERT_TRUE(resp.ParseFromString(std::string("\x48\x05", 2)));
  EXPECT_EQ(static_cast<int>(resp.mode()), 5);
  EXPECT_EQ(EnumText(resp.mode()), "5");
}

}  // namespace
}  // namespace drovantis::v1
