/*
 * Makes a FakeHub that serves a cluster act as the hub of one network: it gives nodes addresses,
 * ports and peers, and can run a real tunnel next to the gRPC server. Start checks the subnet,
 * makes the hub's key and installs handlers for six RPCs, which then answer from one member table.
 * FetchConfig copies the cluster's nodes into that table and hands out their configuration,
 * ReportStatus stores what a node says of itself, and the node list and network status read it
 * back. Handlers share the table under mu_, and the methods ending in Locked expect the caller to
 * hold it.
 */
#include "tests/support/fakehub/mesh.h"

#include <google/protobuf/util/json_util.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"

namespace drovantis::testsupport {
namespace {

// Whole seconds of the system clock, the unit in which last_seen and kOfflineAfter are compared.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The host part of a gRPC peer text such as "ipv4:192.168.5.2:40000".
std::string HostOfPeer(const std::string& peer) {
  std::string s = peer;
  if (s.rfind("ipv4:", 0) == 0) s = s.substr(5);
  auto colon = s.rfind(':');
  return colon == std::string::npos ? s : s.substr(0, colon);
}

// A node that has not reported for this long counts as offline.
constexpr int64_t kOfflineAfter = 30;

// The cluster's block of 256 ports: two clusters on one node (with
// subnets that cannot overlap) get different blocks unless their names
// and subnets hash alike.
int PortBlock(const std::string& cluster, const std::string& subnet) {
  // A 32-bit FNV-1a hash, written out so that the same name and subnet give the same block in
  // every run. Unsigned arithmetic makes the overflow a plain wrap, and the cast to uint8_t gives
  // the same result whether char is signed or not.
  uint32_t h = 2166136261u;
  for (char c : cluster + "/" + subnet) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  // Blocks run from 0 to 39, so the highest port offset for a host number up to 255 is 39 * 256 +
  // 255 = 10239 above base_port.
  return static_cast<int>(h % 40);
}

}  // namespace

// The hub is held by reference and used again in the destructor, so it must outlive the Mesh.
Mesh::Mesh(FakeHub& hub, Options opts) : hub_(hub), opts_(std::move(opts)) {}

// The handlers hold a raw pointer to this object, so they are taken off the hub before the tunnel
// and the members go. This clears all scripts of the hub, including those a test added itself.
Mesh::~Mesh() {
  hub_.ClearScripts();
  if (tunnel_) (void)tunnel_->Close();
}

// Handlers are installed last, once the subnet, key and tunnel are ready, so no RPC sees a
// half-built Mesh. An earlier return destroys the Mesh, and its destructor clears the hub's
// scripts then too.
base::Result<std::unique_ptr<Mesh>> Mesh::Start(FakeHub& hub, Options opts) {
  std::unique_ptr<Mesh> m(new Mesh(hub, std::move(opts)));
  if (!hub.Cluster()) return base::Failf("mesh: the hub serves no cluster");
  m->subnet_ = hub.Cluster()->Subnet();
  auto slash = m->subnet_.find('/');
  std::string net = m->subnet_.substr(0, slash);
  auto dot = net.rfind('.');
  if (dot == std::string::npos) return base::Failf("mesh: subnet {} is not IPv4", m->subnet_);
  m->prefix_ = net.substr(0, dot + 1);
  // A port_block of zero or more is taken as given; a negative one asks for the hashed block.
  // Block 3, for example, puts portBase_ 768 above base_port.
  const int block = m->opts_.port_block >= 0 ? m->opts_.port_block : PortBlock(hub.Cluster()->Name(), m->subnet_);
  m->portBase_ = static_cast<uint16_t>(m->opts_.base_port + 256 * block);
  auto key = dataplane::GenerateWGKeypair();
  if (!key) return base::Fail(key.error());
  m->key_ = *key;
  // Without a tunnel host tunnel_ stays null and ApplyTunnelLocked does nothing, so the RPCs work
  // with no data plane.
  if (!m->opts_.tunnel_host.empty()) {
    auto dp = dataplane::New("userspace", m->opts_.tunnel_iface);
    if (!dp) return base::Fail(dp.error());
    m->tunnel_ = *dp;
    std::lock_guard lk(m->mu_);
    // Brings the tunnel up before there are members, so a failure to create or configure it shows
    // in Start and not in a node's first fetch.
    if (auto st = m->ApplyTunnelLocked(); !st) return base::Fail(st.error());
  }
  // The object stays where it is when the unique_ptr is returned, so this pointer remains valid
  // until the destructor runs.
  Mesh* self = m.get();
  hub.Handle("FetchConfig", [self](const HubRequest& r) { return self->Fetch(r); });
  hub.Handle("ReportStatus", [self](const HubRequest& r) { return self->Report(r); });
  hub.Handle("RemoveNode", [self](const HubRequest& r) { return self->Remove(r); });
  hub.Handle("ForwardAdmin", [self](const HubRequest& r) { return self->Forward(r); });
  hub.Handle("SetSelfSettings", [self](const HubRequest& r) { return self->SetSelf(r); });
  hub.Handle("ListNodes", [self](const HubRequest&) { return Reply::With(self->NodeList("")); });
  return m;
}

std::string Mesh::AddressFor(int n) const { return prefix_ + std::to_string(n); }
std::string Mesh::HubAddress() const { return AddressFor(1); }
std::string Mesh::TunnelPub() const { return key_.PubBase64(); }

// Returns copies made under the lock, so the caller can read them while handlers go on changing
// the table.
std::vector<Mesh::Member> Mesh::Members() const {
  std::lock_guard lk(mu_);
  std::vector<Member> out;
  for (const auto& [_, m] : members_) out.push_back(m);
  return out;
}

// Brings the member table up to date with the cluster's node list. A known node has just its key
// refreshed, so its address, port and reported state survive a key change. Removed nodes are
// skipped even while the cluster still lists them; otherwise the next fetch by another node would
// bring them back.
void Mesh::AdmitLocked() {
  for (const auto& n : hub_.Cluster()->Nodes()) {
    if (removed_.contains(n.id)) continue;
    auto it = members_.find(n.id);
    if (it != members_.end()) {
      it->second.wg_pub = n.wg_pub;
      continue;
    }
    Member m;
    m.id = n.id;
    m.wg_pub = n.wg_pub;
    int host = next_++;
    m.address = AddressFor(host);
    m.port = static_cast<uint16_t>(portBase_ + host);
    members_[n.id] = m;
  }
}

// Gives the tunnel the full peer list whenever ids or keys have changed since the last successful
// apply. Callers run it after changing members_, still under the same lock.
base::Status Mesh::ApplyTunnelLocked() {
  if (!tunnel_) return base::Ok();
  dataplane::InterfaceSpec s;
  s.Name = opts_.tunnel_iface;
  s.Server = true;
  s.ListenPort = opts_.tunnel_port;
  s.Address = HubAddress() + subnet_.substr(subnet_.find('/'));
  s.PrivateKey.assign(key_.Priv.begin(), key_.Priv.end());
  std::string text;
  for (const auto& [_, m] : members_) {
    dataplane::PeerSpec p;
    p.Name = m.id;
    p.PublicKey = m.wg_pub;
    p.AllowedIPs = {m.address + "/32"};
    s.Peers.push_back(p);
    // The address is left out of this fingerprint because it is fixed for as long as the member
    // exists.
    text += m.id + "=" + m.wg_pub + ";";
  }
  // An empty applied_ can also mean that nothing was applied yet, so an empty peer list is not
  // skipped; without this test the first call from Start would leave the tunnel unconfigured.
  if (text == applied_ && !applied_.empty()) return base::Ok();
  if (auto st = tunnel_->ApplyConfig(base::Context::Background(), s); !st) return st;
  // Recorded after success only, so a failed apply is tried again by the next call.
  applied_ = text;
  return base::Ok();
}

// The cluster answers first and its errors go back unchanged; the network's fields are then
// written onto its response. The order under the lock matters: the removed check, then admission,
// then the tunnel, so that the hub already accepts a new node's key when the node learns its
// configuration.
Reply Mesh::Fetch(const HubRequest& r) {
  auto resp = std::make_shared<v1::FetchResponse>();
  grpc::Status st = hub_.Cluster()->Serve(r, hub_.Name(), resp.get());
  if (!st.ok()) return Reply{st, nullptr, {}};
  std::lock_guard lk(mu_);
  const std::string id = r.As<v1::FetchRequest>().node_id();
  // A removed node gets a successful answer with the removed flag instead of an error, and no
  // addresses or peers from the mesh.
  if (removed_.contains(id)) {
    resp->set_removed(true);
    return Reply{grpc::Status::OK, resp, {}};
  }
  AdmitLocked();
  if (auto ast = ApplyTunnelLocked(); !ast) {
    return Reply::Error(grpc::StatusCode::INTERNAL, "fakehub: hub tunnel: " + ast.error().Message());
  }
  auto self = members_.find(id);
  if (self == members_.end()) return Reply::Error(grpc::StatusCode::NOT_FOUND, "fakehub: узел " + id + " не найден");
  // Other nodes are told to reach this one at the address its request came from, joined to its
  // assigned port. It is refreshed on each fetch and report, so a node that moves is followed.
  self->second.underlay = HostOfPeer(r.peer);
  const std::string hubEp = opts_.tunnel_host + ":" + std::to_string(opts_.tunnel_port);
  resp->set_address(self->second.address + subnet_.substr(subnet_.find('/')));
  resp->set_listen_port(self->second.port);
  resp->set_hub_endpoint(hubEp);
  auto* hp = resp->mutable_delta()->add_add();
  hp->set_name(opts_.hub_name);
  hp->set_pubkey(key_.PubBase64());
  // The hub is allowed the whole subnet and each member below just its /32. WireGuard prefers the
  // longest match, so the two may overlap, and the hub covers the addresses no direct peer claims.
  hp->set_allowed_ips(subnet_);
  hp->set_endpoint(hubEp);
  hp->set_keepalive(5);
  // The tag lists what the peer set depends on: own address and port, then each other member's id,
  // key and underlay, then the exit candidates. The hub's entry is missing because its key and
  // endpoint do not change during a Mesh's life. Anything new that affects the peers must be added
  // here, or nodes will keep their old set.
  std::string etag = "m" + self->second.address + ":" + std::to_string(self->second.port);
  for (const auto& [oid, m] : members_) {
    if (oid == id) continue;
    auto* p = resp->mutable_delta()->add_add();
    p->set_name(m.id);
    p->set_pubkey(m.wg_pub);
    p->set_allowed_ips(m.address + "/32");
    // A member whose address has not been seen yet is still listed, but without an endpoint.
    if (!m.underlay.empty()) p->set_endpoint(m.underlay + ":" + std::to_string(m.port));
    p->set_keepalive(5);
    p->set_direct(true);
    etag += "-" + m.id + "=" + m.wg_pub + "@" + m.underlay;
  }
  AddExitFieldsLocked(self->second, *resp);
  for (const auto& c : resp->exit_candidates()) etag += "-x" + c;
  resp->set_profile_enabled(self->second.profile_enabled);
  resp->set_profile_dns(self->second.profile_dns);
  resp->set_profile_lan(self->second.profile_lan);
  // The node already holds this configuration: no peers to take again.
  if (r.As<v1::FetchRequest>().etag() == etag) resp->clear_delta();
  resp->set_etag(etag);
  return Reply{grpc::Status::OK, resp, {}};
}

// Stores a node's report in its member entry. A node that is not a member is not admitted here:
// its report is dropped and still answered with OK.
Reply Mesh::Report(const HubRequest& r) {
  const auto& req = r.As<v1::ReportStatusRequest>();
  std::lock_guard lk(mu_);
  auto it = members_.find(req.node_id());
  if (it != members_.end()) {
    it->second.last_seen = Now();
    it->second.version = req.version();
    it->second.dataplane = req.dataplane();
    it->second.hub_active = req.hub_active();
    it->second.underlay = HostOfPeer(r.peer);
    Member& m = it->second;
    for (const auto& ps : req.peers()) {
      // Of the reported peers only the hub's own entry counts, found by its public key. When it is
      // absent the earlier handshake and counters stay.
      if (ps.peer() != key_.PubBase64()) continue;
      m.hub_handshake = ps.latest_handshake();
      m.hub_rx = ps.rx();
      m.hub_tx = ps.tx();
    }
    m.candidates.assign(req.local_candidates().begin(), req.local_candidates().end());
    m.exit_active = req.exit_active();
    m.exit_rtt = req.exit_rtt();
    // What the node says it prefers is kept apart from exit_preferred, the setting stored by
    // SetSelf, so the two can be compared.
    m.exit_reported = req.exit_preferred();
  }
  return Reply::With(v1::ReportStatusResponse{});
}

Reply Mesh::Remove(const HubRequest& r) {
  const std::string name = r.As<v1::RemoveNodeRequest>().name();
  std::lock_guard lk(mu_);
  // The erase runs first in any case; the cluster is asked only when there was no such member,
  // which covers a node that is enrolled but not yet admitted. NOT_FOUND means that neither knows
  // the name.
  if (members_.erase(name) == 0 && !hub_.Cluster()->NodeByID(name)) {
    return Reply::Error(grpc::StatusCode::NOT_FOUND, "fakehub: узел " + name + " не найден");
  }
  removed_.insert(name);
  // If the tunnel refuses the change, the node stays removed and the caller gets the error; the
  // fingerprint still differs, so a later fetch applies it again.
  if (auto st = ApplyTunnelLocked(); !st) {
    return Reply::Error(grpc::StatusCode::INTERNAL, "fakehub: hub tunnel: " + st.error().Message());
  }
  return Reply::With(v1::RemoveNodeResponse{});
}

// Lists the hub first, then the members. The member whose id equals local is flagged as the
// caller's own. It takes mu_ itself, so it must be called without the lock.
v1::ListNodesResponse Mesh::NodeList(const std::string& local) const {
  v1::ListNodesResponse out;
  auto* h = out.add_nodes();
  h->set_name(opts_.hub_name);
  h->set_role("hub");
  h->set_iface(opts_.tunnel_iface);
  h->set_wg_addr(HubAddress());
  if (!opts_.tunnel_host.empty()) h->set_endpoint(opts_.tunnel_host + ":" + std::to_string(opts_.tunnel_port));
  h->set_enabled(true);
  h->set_leader(true);
  h->set_last_seen(Now());
  std::lock_guard lk(mu_);
  const int64_t now = Now();
  for (const auto& [_, m] : members_) {
    auto* n = out.add_nodes();
    n->set_name(m.id);
    n->set_role("spoke");
    n->set_local(m.id == local);
    n->set_iface("drovantis0");
    n->set_wg_addr(m.address);
    if (!m.underlay.empty()) n->set_endpoint(m.underlay + ":" + std::to_string(m.port));
    n->set_enabled(true);
    n->set_last_seen(m.last_seen);
    // A last_seen of 0 counts as offline, and so does silence of more than 30 seconds: a node last
    // seen at 100 is online at 130 and offline at 131. Fetches do not count, since last_seen is
    // set by reports.
    n->set_offline(m.last_seen == 0 || now - m.last_seen > kOfflineAfter);
    n->set_version(m.version);
    n->set_dataplane(m.dataplane);
    // Until a node reports its active hub, this one is shown.
    n->set_primary_hub(m.hub_active.empty() ? opts_.hub_name : m.hub_active);
    n->set_profile_enabled(m.profile_enabled);
    n->set_profile_dns(m.profile_dns);
    n->set_profile_lan(m.profile_lan);
  }
  return out;
}

std::string Mesh::NetworkStatusJSON() const {
  auto nodes = nlohmann::json::array();
  nlohmann::json hub = {{"name", opts_.hub_name}, {"role", "hub"}, {"iface", opts_.tunnel_iface},
                        {"wg_addr", HubAddress()}};
  if (!opts_.tunnel_host.empty()) hub["endpoint"] = opts_.tunnel_host + ":" + std::to_string(opts_.tunnel_port);
  nodes.push_back(hub);
  std::lock_guard lk(mu_);
  for (const auto& [_, m] : members_) {
    const std::string ep = m.underlay.empty() ? "" : m.underlay + ":" + std::to_string(m.port);
    // Each inner pair begins with a string, which is what makes nlohmann build an object from the
    // braces and not an array of arrays.
    nodes.push_back({{"name", m.id},
                     {"role", "spoke"},
                     {"iface", "drovantis0"},
                     {"wg_addr", m.address},
                     {"endpoint", ep},
                     {"endpoint_observed", ep},
                     {"endpoint_candidates", m.candidates},
                     {"latest_handshake", m.hub_handshake},
                     {"rx", m.hub_rx},
                     {"tx", m.hub_tx},
                     {"exit_active", m.exit_active},
                     {"exit_rtt", m.exit_rtt},
                     {"exit_preferred", m.exit_reported}});
  }
  return nlohmann::json{{"nodes", nodes}}.dump();
}

// Answers admin calls that arrive wrapped as a method name with JSON arguments. The first two
// branches use methods that take mu_ themselves; the exit node branch locks here because its
// helper expects the lock to be held.
Reply Mesh::Forward(const HubRequest& r) {
  const auto& req = r.As<v1::AdminForwardRequest>();
  std::string json;
  if (req.method() == "ListNodes") {
    const std::string caller = CallerID(r);
    google::protobuf::util::JsonPrintOptions o;
    // Keeps names such as "wg_addr" from becoming "wgAddr", and the next option writes out false
    // and zero values that protobuf would otherwise leave out.
    o.preserve_proto_field_names = true;
    o.always_print_primitive_fields = true;
    if (!google::protobuf::util::MessageToJsonString(NodeList(caller), &json, o).ok()) {
      return Reply::Error(grpc::StatusCode::INTERNAL, "fakehub: ListNodes json");
    }
    // The hub's JSON carries times as numbers, not as the texts that
    // protobuf's mapping makes of 64-bit integers.
    auto doc = nlohmann::json::parse(json);
    for (auto& n : doc["nodes"]) {
      if (n.contains("last_seen") && n["last_seen"].is_string()) {
        n["last_seen"] = std::stoll(n["last_seen"].get<std::string>());
      }
    }
    json = doc.dump();
  } else if (req.method() == "NetworkStatus") {
    json = NetworkStatusJSON();
  } else if (req.method() == "NodeSetExitNode") {
    std::lock_guard lk(mu_);
    auto done = SetExitNodeLocked(req.args_json());
    if (!done) return Reply::Error(grpc::StatusCode::NOT_FOUND, done.error().Message());
    json = *done;
  } else {
    return Reply::Error(grpc::StatusCode::UNIMPLEMENTED, "fakehub: " + req.method() + " не поддерживается");
  }
  v1::AdminForwardResponse resp;
  resp.set_result_json(json);
  return Reply::With(resp);
}

// Finds the node by comparing the digest of the certificate's public key with the identities the
// cluster holds. It searches the cluster and not members_, so it can also name a removed node;
// callers that need a member must check for one.
std::string Mesh::CallerID(const HubRequest& r) const {
  const std::string presented = SPKIDigestOfPEM(r.peer_cert_pem);
  // Without this test a request with no usable certificate would match a node whose identity_pub
  // is empty.
  if (presented.empty()) return "";
  for (const auto& n : hub_.Cluster()->Nodes()) {
    if (n.identity_pub == presented) return n.id;
  }
  return "";
}

base::Result<std::string> Mesh::SetExitNodeLocked(const std::string& args_json) {
  // With exceptions off, bad JSON gives a value that is not an object, so the name stays empty and
  // the lookup below reports the node as not found.
  auto args = nlohmann::json::parse(args_json, nullptr, false);
  const std::string name = args.is_object() ? args.value("name", "") : "";
  AdmitLocked();
  auto it = members_.find(name);
  if (it == members_.end()) return base::Failf("fakehub: узел {} не найден", name);
  // Leaving out "enable" turns the exit role off: {"name":"n1"} acts like
  // {"name":"n1","enable":false}.
  it->second.exit_node = args.value("enable", false);
  return std::string(R"({"ok":true})");
}

// An exit sends its own traffic out of its uplink, so only the other
// nodes are offered exits.
void Mesh::AddExitFieldsLocked(const Member& self, v1::FetchResponse& resp) const {
  resp.set_exit_node(self.exit_node);
  if (!self.exit_node) {
    for (const auto& [id, m] : members_) {
      if (m.exit_node && id != self.id) resp.add_exit_candidates(id);
    }
  }
  // These two are optional values, sent only once the node has set them, so "never set" stays
  // distinct from an empty string.
  if (self.exit_use) resp.set_exit_use(*self.exit_use);
  if (self.exit_preferred) resp.set_exit_preferred(*self.exit_preferred);
}

// A node sets its own settings; its request names the cluster, not the
// node, so the node is the one its certificate shows.
Reply Mesh::SetSelf(const HubRequest& r) {
  const auto& req = r.As<v1::SetSelfSettingsRequest>();
  const std::string caller = CallerID(r);
  std::lock_guard lk(mu_);
  // Lets a node store settings before its first fetch. A removed node is not admitted again, so
  // its certificate may still match in the cluster but the lookup below refuses it.
  AdmitLocked();
  auto it = members_.find(caller);
  if (caller.empty() || it == members_.end()) {
    return Reply::Error(grpc::StatusCode::PERMISSION_DENIED, "fakehub: сертификат не принадлежит узлу кластера");
  }
  Member& m = it->second;
  // A field absent from the request keeps its stored value: a request with just profile_dns
  // changes nothing else. The response then carries all five settings as they stand, with unset
  // exit values shown as empty.
  if (req.has_exit_use()) m.exit_use = req.exit_use();
  if (req.has_exit_preferred()) m.exit_preferred = req.exit_preferred();
  if (req.has_profile_enabled()) m.profile_enabled = req.profile_enabled();
  if (req.has_profile_dns()) m.profile_dns = req.profile_dns();
  if (req.has_profile_lan()) m.profile_lan = req.profile_lan();
  v1::SetSettingsResponse resp;
  resp.set_ok(true);
  resp.set_exit_use(m.exit_use.value_or(""));
  resp.set_exit_preferred(m.exit_preferred.value_or(""));
  resp.set_profile_enabled(m.profile_enabled);
  resp.set_profile_dns(m.profile_dns);
  resp.set_profile_lan(m.profile_lan);
  return Reply::With(resp);
}

}  // namespace drovantis::testsupport
