/*
 * Replaces a node's identity with a freshly generated one that the old identity vouches for by
 * signature. The order matters: the new pair is staged on disk, the hub is asked to accept it, and
 * after its consent the files are renamed over the old ones and the profile's in-memory copy is
 * swapped. A failure up to and including the hub's answer leaves the old pair in place.
 */
#include <cerrno>
#include <cstdio>

#include "internal/agent/control/enrol.h"
#include "internal/base/files.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {
namespace v1 = ::drovantis::v1;

namespace {

// Gives the raw fingerprint bytes, not hex, taken from the certificate's public key info.
std::string IdentityPub(const pki::Identity& id) {
  pki::Fingerprint fp = pki::SPKIFingerprintFromCert(id.Cert.get());
  return std::string(reinterpret_cast<const char*>(fp.data()), fp.size());
}

// The master hub that should see a rotation first: the leader's offer
// with a pin, when the control connection sits elsewhere.
const KnownHub* masterForRotation(const SpokeProfile& p) {
  // The result points into p.knownHubs, so it is valid only while that list is unchanged. Null
  // means the existing connection will do.
  for (const auto& h : p.knownHubs) {
    if (h.Name == p.masterHub && !h.Pin.empty() && !h.ControlEp.empty() && h.ControlEp != p.lastAddr) return &h;
  }
  return nullptr;
}

// The new pair waits beside the old one until the hub has accepted it.
struct StagedIdentity {
  std::string cert, key;
  // Removal results are ignored: after a failed first write there may be no key file to remove.
  void discard() const {
    std::remove(cert.c_str());
    std::remove(key.c_str());
  }
};

base::Result<StagedIdentity> stage(const std::string& idDir, const pki::Identity& id) {
  StagedIdentity s{base::JoinPath(idDir, "identity.cert.rotate"), base::JoinPath(idDir, "identity.key.rotate")};
  if (auto st = base::WriteFileAtomic(s.cert, id.CertPEM(), kProfileFileMode); !st) {
    s.discard();
    return base::Fail(base::Error::Wrap("rotate: записать cert: ", st.error()));
  }
  std::string_view key(reinterpret_cast<const char*>(id.Priv.data()), id.Priv.size());
  if (auto st = base::WriteFileAtomic(s.key, key, kProfileFileMode); !st) {
    s.discard();
    return base::Fail(base::Error::Wrap("rotate: записать key: ", st.error()));
  }
  return s;
}

base::Status commit(const StagedIdentity& s, const std::string& idDir) {
  if (std::rename(s.cert.c_str(), base::JoinPath(idDir, "identity.cert").c_str()) != 0) {
    // errno is captured before discard, whose own removals could overwrite it.
    base::Error e = base::ErrnoError("rename", errno);
    s.discard();
    return base::Fail(base::Error::Wrap("rotate: записать cert: ", e));
  }
  if (std::rename(s.key.c_str(), base::JoinPath(idDir, "identity.key").c_str()) != 0) {
    base::Error e = base::ErrnoError("rename", errno);
    s.discard();
    return base::Fail(base::Error::Wrap("rotate: записать key: ", e));
  }
  return base::Ok();
}

}  // namespace

base::Status agentRotateIdentity(const base::ContextPtr& ctx, const api::ClientPtr& cl, const std::string& nodeName,
                                 const std::string& idDir, uint32_t version, SpokeProfile* p) {
  auto pem = readProfileFile(idDir, "identity.cert", kIdentityCertMax);
  if (!pem) return base::Fail(base::Error::Wrap("rotate: прочитать cert: ", pem.error()));
  auto old = pki::Parse(*pem, base::JoinPath(idDir, "identity.key"));
  if (!old) return base::Fail(base::Error::Wrap("rotate: загрузить identity: ", old.error()));

  api::ClientPtr via = cl;
  api::ClientPtr master;  // our own connection, closed on every way out
  // A null profile means no detour to the master and no in-memory copy to update. A failed dial is
  // not fatal either, since via still holds the caller's connection.
  if (p) {
    if (const KnownHub* m = masterForRotation(*p)) {
      auto d = api::DialPinned(m->ControlEp, m->Pin, *old);
      if (d) {
        master = *d;
        via = master;
      } else {
        logx::Warnf("identity rotate: dial мастера {}: {}", m->ControlEp, d.error().Message());
      }
    }
  }
  // Holds just the connection dialled here; cl stays open for the caller.
  struct CloseOnExit {
    api::ClientPtr c;
    ~CloseOnExit() {
      if (c) (void)c->Close();
    }
  } closer{master};
  if (!via) return base::Failf("rotate: нет соединения с хабом");

  auto next = pki::Generate(nodeName);
  if (!next) return base::Fail(base::Error::Wrap("rotate: gen: ", next.error()));
  // The signature covers the new public key together with the new version, so the request must
  // carry this same number: version 4 is signed and sent as 5.
  const uint32_t newVersion = version + 1;
  const std::string spki = next->PubSPKI();
  pki::Signature sig = old->SignRotation(spki, newVersion);

  // Staging comes before the call, so a disk that cannot take the files stops the rotation while
  // the hub still knows the old identity.
  auto staged = stage(idDir, *next);
  if (!staged) return base::Fail(staged.error());

  v1::RotateIdentityRequest req;
  req.set_node_id(nodeName);
  req.set_new_identity_pub(IdentityPub(*next));
  req.set_new_cert(next->DER);
  req.set_signature(std::string(reinterpret_cast<const char*>(sig.data()), sig.size()));
  req.set_identity_version(newVersion);
  v1::RotateIdentityResponse resp;
  grpc::Status st;
  {
    api::CallContext call(ctx);
    st = via->Node().RotateIdentity(call, req, &resp);
  }
  if (!st.ok()) {
    staged->discard();
    return base::Fail(base::Error::Wrap("rotate: ", api::StatusError(st)));
  }
  if (auto c = commit(*staged, idDir); !c) return c;
  // Readers of the profile see the new identity only after both files are in place; liveMu guards
  // the swap.
  if (p) {
    std::lock_guard lk(p->liveMu);
    p->id = *next;
  }
  logx::Infof("identity: ротация выполнена (version={}, grace={}s)", newVersion, resp.identity_grace());
  return base::Ok();
}

}  // namespace drovantis::agent
