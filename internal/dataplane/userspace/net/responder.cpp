/*
 * Answers a handshake initiation in two steps that share one handshake state. The first checks and
 * consumes the message and keeps what it revealed, namely the initiator's static key and index.
 * The second builds the response from that state and derives the transport keys.
 */
#include "internal/dataplane/userspace/net/responder.h"

#include "internal/dataplane/datapath.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

std::optional<InitiationAnswer> InitiationAnswer::Consume(std::span<const uint8_t> msg, const wg::Key& priv,
                                                          const wg::Key& pub, const wg::ObfuscationParams* obfs,
                                                          const char* logPrefix) {
  auto init = wg::ParseInit(msg);
  if (!init) return std::nullopt;
  if (!wg::VerifyMac1(msg, pub)) return std::nullopt;
  bool obfuscated = obfs && obfs->Active();
  uint32_t t1 = obfuscated ? obfs->H1 : wg::kTypeInitiation;
  uint32_t t2 = obfuscated ? obfs->H2 : wg::kTypeResponse;
  // The handshake takes the type words chosen above, so both message types are fixed before
  // anything is consumed.
  InitiationAnswer a(wg::NewHandshake(priv, pub, std::nullopt, pub, std::nullopt, t1, t2));
  auto consumed = a.hs_.ConsumeInitiation(*init);
  if (!consumed) {
    logx::Warnf("{}: init consume: {}", logPrefix, consumed.error());
    return std::nullopt;
  }
  a.init_ = *init;
  a.consumed_ = *consumed;
  a.peerPub_ = EncodeBase64(consumed->InitiatorStatic);
  a.dataType_ = obfuscated ? obfs->H4 : wg::kTypeData;
  a.logPrefix_ = logPrefix;
  return a;
}

std::optional<InitiationAnswer::Answer> InitiationAnswer::Respond(const std::function<bool(uint32_t)>& indexInUse) {
  auto resp = hs_.CreateResponse(indexInUse);
  if (!resp) {
    logx::Warnf("{}: create response: {}", logPrefix_, resp.error());
    return std::nullopt;
  }
  // Must be set before encoding, because the macs are computed over the encoded bytes; it echoes
  // the initiator's own index so that side can match the response.
  resp->ReceiverIndex = init_.SenderIndex;
  auto buf = wg::EncodeResponse(*resp);
  if (auto st = wg::SetResponseMacs(buf, consumed_.InitiatorStatic); !st) {
    logx::Warnf("{}: response macs: {}", logPrefix_, st.error());
    return std::nullopt;
  }
  // Derived only after CreateResponse has advanced the chaining key; our index goes first, the
  // initiator's second.
  auto keys = wg::DeriveTransportKeys(hs_.ChainingKey(), false, resp->SenderIndex, init_.SenderIndex);
  wg::SetDataType(*keys, dataType_);
  return Answer{std::vector<uint8_t>(buf.begin(), buf.end()), std::move(keys)};
}

}  // namespace drovantis::dataplane
