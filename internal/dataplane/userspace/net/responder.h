// The responder's side of a handshake, shared by both session roles.  It
// comes in two steps because a session looks at its own peer record in
// between: whether the peer is known, whether this is a resent initiation
// to answer with the stored response, or a replay to drop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::dataplane {

class InitiationAnswer {
 public:
  // Consume reads msg as an initiation to the key pair (priv, pub) under
  // obfs's message types (null: the standard ones).  nullopt for a message
  // that is not one, or whose mac1 is not for us (checked before any
  // Diffie-Hellman work, so strangers cannot make us do it); a failure past
  // that is logged at warn with logPrefix ("dp", "server").
  static std::optional<InitiationAnswer> Consume(std::span<const uint8_t> msg, const wg::Key& priv, const wg::Key& pub,
                                                 const wg::ObfuscationParams* obfs, const char* logPrefix);

  const std::string& PeerPub() const { return peerPub_; }  // standard base64
  const wg::Tai64n& Timestamp() const { return consumed_.Timestamp; }
  uint32_t InitiatorIndex() const { return init_.SenderIndex; }

  // Respond makes the response (with its macs) and the responder's
  // transport keys, their data type set; nullopt (logged) on a failure.
  struct Answer {
    std::vector<uint8_t> msg;
    std::shared_ptr<wg::TransportKeys> keys;
  };
  std::optional<Answer> Respond(const std::function<bool(uint32_t)>& indexInUse);

 private:
  InitiationAnswer(wg::NoiseHandshake hs) : hs_(std::move(hs)) {}
  wg::NoiseHandshake hs_;
  wg::HandshakeInitiation init_{};
  wg::ConsumedInitiation consumed_{};
  std::string peerPub_;
  uint32_t dataType_ = wg::kTypeData;
  const char* logPrefix_ = "";
};

}  // namespace drovantis::dataplane
