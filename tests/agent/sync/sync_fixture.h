// A spoke profile wired to a fake hub: a private data directory, a client
// pinned to the hub, and answers built the way a hub sends them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/tuning.h"
#include "internal/api/hub/client.h"
#include "internal/pki/pki.h"
#include "tests/support/fakehub/fakehub.h"

namespace drovantis::agent::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/dvt-sync-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// NewProfile: the record loading leaves for cluster c1 on drovantis0, with
// its node name, back-end and client.
inline SpokeProfilePtr NewProfile(const std::string& dataDir, dataplane::DatapathPtr dp, api::ClientPtr client,
                                  const std::string& cluster = "c1") {
  auto p = std::make_shared<SpokeProfile>();
  p->cluster = cluster;
  p->dataDir = dataDir;
  p->dir = dataDir + "/clusters/" + cluster;
  std::filesystem::create_directories(p->dir);
  p->iface = "drovantis0";
  p->nodeName = "spoke-1";
  p->dp = std::move(dp);
  p->client = std::move(client);
  p->curParams = std::make_shared<const supParams>(paramsFromLoad(*p));
  return p;
}

inline api::ClientPtr ClientFor(const testsupport::FakeHub& hub) {
  auto id = pki::Generate("node");
  EXPECT_TRUE(id);
  auto cl = api::DialPinned(hub.Addr(), hub.Pin(), *id);
  EXPECT_TRUE(cl);
  return *cl;
}

inline std::unique_ptr<testsupport::FakeHub> StartHub() {
  auto hub = testsupport::FakeHub::Start();
  EXPECT_TRUE(hub) << hub.error().Message();
  return std::move(*hub);
}

// HubAnswer: a full configuration with one hub peer carrying the subnet.
inline v1::FetchResponse HubAnswer(const std::string& etag, const std::string& hubPub,
                                   const std::string& hubEndpoint = "192.0.2.1:51820",
                                   const std::string& subnet = "10.67.0.0/24", const std::string& address = "10.67.0.2/24") {
  v1::FetchResponse r;
  r.set_etag(etag);
  r.set_node_id("spoke-1");
  r.set_wg_subnet(subnet);
  r.set_address(address);
  r.set_listen_port(20002);
  r.set_profile_enabled(true);
  r.set_profile_dns(true);
  r.set_profile_lan(true);
  auto* hub = r.mutable_delta()->add_add();
  hub->set_name("hub");
  hub->set_pubkey(hubPub);
  hub->set_allowed_ips(subnet);
  hub->set_endpoint(hubEndpoint);
  hub->set_keepalive(5);
  return r;
}

inline std::vector<v1::ReportStatusRequest> Reports(const testsupport::FakeHub& hub) {
  std::vector<v1::ReportStatusRequest> out;
  for (const auto& r : hub.Requests("ReportStatus")) out.push_back(r.As<v1::ReportStatusRequest>());
  return out;
}

}  // namespace drovantis::agent::testing
