// ICMP echo runs on a raw IPv4 socket, their loss and RTT figures, and the
// choice of the tunnel peer that carries an address.  Each run owns its
// socket and a random identifier, so runs may go on side by side; a reply
// counts only when it comes from the pinged address with the run's
// identifier and the sequence number being waited for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/dataplane/datapath.h"

namespace drovantis::ping {

// One echo run.  Target, Addr, Iface and Sent are set by Run; Via, Path
// and Err are left for the caller.
struct Result {
  std::string Target;
  std::string Addr;
  std::string Iface;
  std::string Via;
  std::string Path;
  int Sent = 0;
  int Received = 0;
  int LossPct = 0;
  double Min = 0;  // ms, 0 without replies
  double Avg = 0;
  double Max = 0;
  std::string Err;
};

inline constexpr uint8_t kTypeEchoReply = 0;
inline constexpr uint8_t kTypeUnreachable = 3;
inline constexpr uint8_t kTypeEchoRequest = 8;
inline constexpr size_t kPayloadSize = 48;

// Checksum is the Internet checksum (RFC 1071); an odd last byte is the
// high byte of a final word.  Over a message that carries its checksum
// the result is 0.
uint16_t Checksum(std::span<const uint8_t> data);

// IcmpEcho builds an echo request: type 8, code 0, checksum, identifier and
// sequence number big-endian, then the payload.
std::vector<uint8_t> IcmpEcho(uint16_t id, uint16_t seq, std::span<const uint8_t> payload);

// Message is an ICMP message as read off the raw socket.  For a
// destination-unreachable message, Quoted says whether the echo request it
// answers could be read from the quoted datagram, with its identifier and
// sequence number.
struct Message {
  uint8_t Type = 0;
  uint8_t Code = 0;
  uint16_t ID = 0;
  uint16_t Seq = 0;
  bool Quoted = false;
  uint16_t QuotedID = 0;
  uint16_t QuotedSeq = 0;
};

// ParseReply takes any bytes: a leading IPv4 header (first nibble 4, at
// least 20 bytes read, a header length of at least 20 that fits) is
// dropped, and what is left must hold the 8-byte ICMP header.
std::optional<Message> ParseReply(std::span<const uint8_t> buf);

enum class Verdict {
  kIgnore,       // not for this echo: keep waiting
  kReply,        // the echo's reply
  kUnreachable,  // the echo cannot arrive: stop waiting for it
};
// Classify judges a message from the pinged address for the echo (id,
// seq).  An unreachable message that quotes another echo is ignored; one
// whose quote is cut short is taken as ours.
Verdict Classify(const Message& m, uint16_t id, uint16_t seq);

// LossPct is the lost share in percent, rounded half up; 0 when sent < 1.
int LossPct(int sent, int received);

// PathFor finds the peer whose allowed IPs hold the longest prefix
// containing addr; ties keep the earlier peer and /0 matches too.
struct Path {
  std::string Via;
  bool Direct = false;
  bool Found = false;
};
Path PathFor(const std::vector<dataplane::PeerSpec>& peers, std::string_view addr);

// Run sends count echoes (4 when below 1) to addr one after the other,
// each waiting up to wait seconds (1 when below 1) for its reply.  The
// socket is not bound to iface: the route to addr decides the path and
// iface only fills the result.  It fails only when the raw socket cannot
// be opened ("ping <addr>: raw icmp: ..."); lost echoes are counted.
base::Result<Result> Run(const std::string& iface, const std::string& addr, int count, int wait);

// RunBound is Run with the socket bound to iface (SO_BINDTODEVICE), for a
// check that must not leave by another interface; binding failing is an
// open failure.
base::Result<Result> RunBound(const std::string& iface, const std::string& addr, int count, int wait);

namespace ping_detail {
// RunWithID is Run with a chosen identifier and optional binding.
base::Result<Result> RunWithID(const std::string& iface, const std::string& addr, int count, int wait, uint16_t id,
                               bool bind);
}  // namespace ping_detail

}  // namespace drovantis::ping
