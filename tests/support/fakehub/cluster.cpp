/*
 * Answers a hub's node calls from state kept in memory. Serve picks the handler by method name:
 * Enroll creates a node for a known secret, and later fetches and rotations must present a
 * certificate whose key digest is stored for that node. Rotate replaces the digest and keeps the
 * one before it, which Fetch still accepts and Rotate does not. The methods that touch changing
 * state take mu_ themselves, except Caller, which needs it held already. The free functions use
 * OpenSSL to get from a certificate to its SPKI and the digest of that.
 */
#include "tests/support/fakehub/cluster.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "internal/base/base64.h"
#include "tests/support/fakehub/fakehub.h"

namespace drovantis::testsupport {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads the first certificate in pem, or gives null. The BIO refers to pem's memory without
// copying it, but the parsed certificate has its own data, so the BIO can be freed at once.
X509Ptr FromPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  X509Ptr x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return x;
}

X509Ptr FromDER(const std::string& der) {
  // d2i_X509 advances the pointer it is given, so it gets a local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// With buf null, OpenSSL allocates the output, which must go back through OPENSSL_free after the
// copy. The result is the whole DER structure, algorithm included, not the bare key.
std::string SPKIOf(const X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// The signed text is the SHA-256 of the new SPKI followed by the version as four bytes, highest
// first: version 258 adds 00 00 01 02. Both sides must build it in this form or the signature does
// not match.
bool VerifyRotation(X509* old_cert, const std::string& new_spki, uint32_t version, const std::string& sig) {
  std::string msg = new_spki;
  for (int shift = 24; shift >= 0; shift -= 8) msg.push_back(static_cast<char>((version >> shift) & 0xff));
  std::string digest = Sha256(msg);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(old_cert));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // No digest is named, as Ed25519 requires; the message being verified is the 32-byte hash, not
  // msg.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
}

// Changes standard Base64 to the URL alphabet and drops the padding: the bytes fb ff, "+/8=" in
// standard form, become "-_8".
std::string Base64URL(std::string_view raw) {
  std::string s = base::EncodeBase64(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

grpc::Status Denied(std::string why) { return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::move(why)); }

}  // namespace

std::string SPKIDigestOfPEM(const std::string& pem) {
  X509Ptr x = FromPEM(pem);
  if (!x) return {};
  std::string spki = SPKIOf(x.get());
  return spki.empty() ? std::string() : Sha256(spki);
}

std::string SPKIOfDER(const std::string& der) {
  X509Ptr x = FromDER(der);
  return x ? SPKIOf(x.get()) : std::string();
}

FakeCluster::FakeCluster(std::string name, std::string subnet) : name_(std::move(name)), subnet_(std::move(subnet)) {}

std::string FakeCluster::Subnet() const {
  std::lock_guard lk(mu_);
  return subnet_;
}

void FakeCluster::SetSubnet(std::string cidr) {
  std::lock_guard lk(mu_);
  subnet_ = std::move(cidr);
}

// GCC 12 at -O3 reports an overlapping copy (-Wrestrict) inside std::string's
// operator+ with a literal once it is inlined here: a known false positive of
// that compiler (GCC bug 105329); the strings are distinct.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// The counter keeps the secrets of one cluster apart: for a cluster named lab they are s1-lab,
// s2-lab and so on.
std::string FakeCluster::IssueSecret() {
  std::lock_guard lk(mu_);
  std::string s = "s" + std::to_string(next_secret_++) + "-" + name_;
  secrets_.push_back(s);
  return s;
}
#pragma GCC diagnostic pop

// addr may hold colons of its own, as in host:port, so the last two colons separate the parts,
// provided that cluster and secret hold none.
std::string FakeCluster::PeerToken(const std::string& addr, const std::string& cluster, const std::string& secret) {
  return "drovantisd:peer:v1:" + Base64URL(addr + ":" + cluster + ":" + secret);
}

std::string FakeCluster::InviteToken(const std::string& addr) { return PeerToken(addr, name_, IssueSecret()); }

std::optional<FakeCluster::Node> FakeCluster::NodeByID(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeCluster::Node> FakeCluster::Nodes() const {
  std::lock_guard lk(mu_);
  std::vector<Node> out;
  for (const auto& [_, n] : nodes_) out.push_back(n);
  return out;
}

// After setting 4, the next rotation must carry 5. An unknown id changes nothing.
void FakeCluster::SetIdentityVersion(const std::string& id, uint32_t v) {
  std::lock_guard lk(mu_);
  if (auto it = nodes_.find(id); it != nodes_.end()) it->second.identity_version = v;
}

// A hub with a known name replaces its entry in place, so the list keeps its order. The first hub
// added becomes master unless SetMaster has named one already.
void FakeCluster::AddHub(const v1::HubEndpoint& h) {
  std::lock_guard lk(mu_);
  for (auto& e : hubs_) {
    if (e.name() == h.name()) {
      e = h;
      return;
    }
  }
  hubs_.push_back(h);
  if (master_.empty()) master_ = h.name();
}

void FakeCluster::UpdateHub(const std::string& name, const std::string& control_ep, const std::string& pin) {
  std::lock_guard lk(mu_);
  for (auto& e : hubs_) {
    if (e.name() == name) {
      e.set_control_ep(control_ep);
      e.set_pin(pin);
    }
  }
}

// The master flag is worked out on the copies, since master_ alone decides it and may change after
// a hub was added.
std::vector<v1::HubEndpoint> FakeCluster::Hubs() const {
  std::lock_guard lk(mu_);
  std::vector<v1::HubEndpoint> out = hubs_;
  for (auto& h : out) h.set_master(h.name() == master_);
  return out;
}

// The name is not checked against hubs_; while no hub bears it, no entry is marked as master.
void FakeCluster::SetMaster(const std::string& name) {
  std::lock_guard lk(mu_);
  master_ = name;
}

std::string FakeCluster::Master() const {
  std::lock_guard lk(mu_);
  return master_;
}

// Call with mu_ held and keep it while using *out, which points into nodes_. *out is set only when
// the status is OK.
grpc::Status FakeCluster::Caller(const HubRequest& r, const std::string& node_id, Node** out, bool current_only) {
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "fakehub: узел " + node_id + " не найден");
  std::string presented = SPKIDigestOfPEM(r.peer_cert_pem);
  const Node& n = it->second;
  // A node that has not rotated has an empty prev_identity_pub, and a missing certificate gives an
  // empty digest; without the first test these two would match.
  bool ok = !presented.empty() &&
            (presented == n.identity_pub || (!current_only && presented == n.prev_identity_pub));
  if (!ok) return Denied("fakehub: сертификат не совпадает с identity узла " + node_id);
  *out = &it->second;
  return grpc::Status::OK;
}

grpc::Status FakeCluster::Enroll(const HubRequest& r, v1::EnrollResponse* resp) {
  const auto& req = r.As<v1::EnrollRequest>();
  std::lock_guard lk(mu_);
  bool known = false;
  for (const auto& s : secrets_) known = known || s == req.token();
  if (!known) return Denied("fakehub: неверный секрет приглашения");
  std::string presented = SPKIDigestOfPEM(r.peer_cert_pem);
  // The announced digest must be that of the certificate on this connection, so a node can enrol
  // only the identity it connects with.
  if (presented.empty() || presented != req.identity_pub()) {
    return Denied("fakehub: identity_pub не совпадает с сертификатом соединения");
  }
  auto wg = base::DecodeBase64(req.wg_pub());
  if (!wg || wg->size() != 32) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fakehub: wg_pub");
  Node n;
  // Nodes without a name become node-1, node-2 and so on; a given name does not advance the
  // counter.
  n.id = req.name().empty() ? "node-" + std::to_string(next_node_++) : req.name();
  n.identity_pub = req.identity_pub();
  n.wg_pub = req.wg_pub();
  n.iface = req.iface();
  // Enrolling again under a known id replaces the whole record: the version goes back to 0 and the
  // previous identity is forgotten.
  nodes_[n.id] = n;
  resp->set_node_id(n.id);
  resp->set_etag("e0");
  return grpc::Status::OK;
}

grpc::Status FakeCluster::Fetch(const HubRequest& r, v1::FetchResponse* resp) {
  const auto& req = r.As<v1::FetchRequest>();
  std::lock_guard lk(mu_);
  Node* n = nullptr;
  if (auto st = Caller(r, req.node_id(), &n, false); !st.ok()) return st;
  resp->set_etag("e1");
  resp->set_node_id(n->id);
  resp->set_wg_subnet(subnet_);
  resp->set_identity_version(n->identity_version);
  resp->set_profile_enabled(true);
  resp->set_profile_dns(true);
  resp->set_profile_lan(true);
  for (auto h : hubs_) {
    h.set_master(h.name() == master_);
    *resp->add_hub_endpoints() = h;
  }
  return grpc::Status::OK;
}

// All checks come before the first change, so a refused rotation leaves the node as it was.
grpc::Status FakeCluster::Rotate(const HubRequest& r, v1::RotateIdentityResponse* resp) {
  const auto& req = r.As<v1::RotateIdentityRequest>();
  std::lock_guard lk(mu_);
  Node* n = nullptr;
  // Only the identity in force may announce its successor.
  if (auto st = Caller(r, req.node_id(), &n, true); !st.ok()) return st;
  // Caller has matched this certificate to the identity in force, so its key is the one that must
  // have signed.
  X509Ptr old_cert = FromPEM(r.peer_cert_pem);
  std::string new_spki = SPKIOfDER(req.new_cert());
  if (!old_cert || new_spki.empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fakehub: new_cert");
  if (Sha256(new_spki) != req.new_identity_pub()) return Denied("fakehub: new_identity_pub не от new_cert");
  if (req.identity_version() != n->identity_version + 1) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "fakehub: версия identity не следующая");
  }
  if (!VerifyRotation(old_cert.get(), new_spki, req.identity_version(), req.signature())) {
    return Denied("fakehub: подпись ротации не от прежнего ключа");
  }
  // The old digest must be saved before it is overwritten. Only one is kept: after a second
  // rotation the first identity no longer passes Caller.
  n->prev_identity_pub = n->identity_pub;
  n->identity_pub = req.new_identity_pub();
  n->identity_version = req.identity_version();
  resp->set_identity_grace(3600);
  return grpc::Status::OK;
}

// The caller must pass the response type that belongs to r.method, since the casts depend on it.
grpc::Status FakeCluster::Serve(const HubRequest& r, const std::string& hub, google::protobuf::Message* resp) {
  if (r.method == "Enroll") return Enroll(r, dynamic_cast<v1::EnrollResponse*>(resp));
  if (r.method == "FetchConfig") return Fetch(r, dynamic_cast<v1::FetchResponse*>(resp));
  if (r.method == "RotateIdentity") return Rotate(r, dynamic_cast<v1::RotateIdentityResponse*>(resp));
  // Ping looks at no certificate, so a node can call it before it is enrolled.
  if (r.method == "Ping") {
    auto* p = dynamic_cast<v1::PingResponse*>(resp);
    std::lock_guard lk(mu_);
    p->set_node(hub);
    p->set_cluster(name_);
    p->set_leader(hub == master_);
    p->set_leader_name(master_);
    return grpc::Status::OK;
  }
  return grpc::Status::OK;  // the empty response, as without a cluster
}

}  // namespace drovantis::testsupport
