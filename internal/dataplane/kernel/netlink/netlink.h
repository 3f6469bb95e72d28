// A small generic-netlink client for the AmneziaWG module families
// ("amneziawg", "amneziadv"): one socket, the family resolved by name, one
// SET_DEVICE request per whole device configuration and GET_DEVICE dumps
// collected into a device record.
//
// The bytes travel through a Transport: the kernel's AF_NETLINK generic
// socket, or, when DROVANTIS_KMOD_STANDIN names a socket, a Unix seqpacket
// connection to the stand-in for the kernel modules (package kmodsim) on
// machines that lack them.  Everything above the transport is the same.
//
// A Client keeps no lock and serves the one task that opened it; replies
// are read in order, one request at a time per socket.
//
// The constants keep the protocol's names, so this header does not mix
// with <linux/netlink.h>, whose macros use them too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/error.h"

namespace drovantis::netlink {

// ---- Message flags and types.
inline constexpr uint16_t NLM_F_REQUEST = 1;
inline constexpr uint16_t NLM_F_MULTI = 2;
inline constexpr uint16_t NLM_F_ACK = 4;
inline constexpr uint16_t NLM_F_ECHO = 8;
inline constexpr uint16_t NLM_F_DUMP_INTR = 16;
inline constexpr uint16_t NLM_F_DUMP_FILTERED = 32;
inline constexpr uint16_t NLM_F_ROOT = 256;
inline constexpr uint16_t NLM_F_MATCH = 512;
inline constexpr uint16_t NLM_F_ATOMIC = 1024;
inline constexpr uint16_t NLM_F_DUMP = 768;
inline constexpr uint16_t NLMSG_ERROR = 2;
inline constexpr uint16_t NLMSG_DONE = 3;
inline constexpr uint16_t GENL_ID_CTRL = 16;
inline constexpr uint16_t NLA_F_NESTED = 32768;

// ---- Commands.
inline constexpr uint8_t CMD_GET_DEVICE = 0;
inline constexpr uint8_t CMD_SET_DEVICE = 1;
inline constexpr uint8_t GENL_VERS = 3;
inline constexpr uint8_t CTRL_CMD_GETFAMILY = 3;
inline constexpr uint8_t CTRL_VERS = 1;
inline constexpr uint16_t CTRL_ATTR_FAMILY_ID = 1;
inline constexpr uint16_t CTRL_ATTR_FAMILY_NAME = 2;

// ---- Device attributes.
inline constexpr uint16_t A_IFINDEX = 1;
inline constexpr uint16_t A_IFNAME = 2;
inline constexpr uint16_t A_PRIVATE_KEY = 3;
inline constexpr uint16_t A_PUBLIC_KEY = 4;
inline constexpr uint16_t A_FLAGS = 5;
inline constexpr uint16_t A_LISTEN_PORT = 6;
inline constexpr uint16_t A_FWMARK = 7;
inline constexpr uint16_t A_PEERS = 8;
inline constexpr uint16_t A_JC = 9;
inline constexpr uint16_t A_JMIN = 10;
inline constexpr uint16_t A_JMAX = 11;
inline constexpr uint16_t A_S1 = 12;
inline constexpr uint16_t A_S2 = 13;
inline constexpr uint16_t A_H1 = 14;
inline constexpr uint16_t A_H2 = 15;
inline constexpr uint16_t A_H3 = 16;
inline constexpr uint16_t A_H4 = 17;
inline constexpr uint16_t A_PEER = 18;
inline constexpr uint16_t A_S3 = 19;
inline constexpr uint16_t A_S4 = 20;
inline constexpr uint16_t A_I1 = 21;
inline constexpr uint16_t A_I5 = 25;
inline constexpr uint16_t A_HPK = 26;
inline constexpr uint16_t A_CONTENT_PAD = 27;
inline constexpr uint32_t F_REPLACE_PEERS = 1;

// ---- Peer attributes.
inline constexpr uint16_t PA_PUBLIC_KEY = 1;
inline constexpr uint16_t PA_PRESHARED_KEY = 2;
inline constexpr uint16_t PA_FLAGS = 3;
inline constexpr uint16_t PA_ENDPOINT = 4;
inline constexpr uint16_t PA_KEEPALIVE = 5;
inline constexpr uint16_t PA_LAST_HANDSHAKE = 6;
inline constexpr uint16_t PA_RX_BYTES = 7;
inline constexpr uint16_t PA_TX_BYTES = 8;
inline constexpr uint16_t PA_ALLOWEDIPS = 9;
inline constexpr uint16_t PA_PROTOCOL_VERSION = 10;
inline constexpr uint16_t PA_ADVANCED_SECURITY = 11;
inline constexpr uint16_t PA_SEND_PROBE = 12;
inline constexpr uint16_t PA_BFD_LAST_RTT_NS = 13;
inline constexpr uint16_t PA_BFD_LAST_OK_TS = 14;
inline constexpr uint16_t PA_BFD_LOSS = 15;
inline constexpr uint16_t PA_BFD_SEQ = 16;
inline constexpr uint16_t PA_TRUST_SRC = 17;
inline constexpr uint32_t PF_REMOVE_ME = 1;
inline constexpr uint32_t PF_REPLACE_ALLOWEDIP = 2;
inline constexpr uint32_t PF_UPDATE_ONLY = 4;
inline constexpr uint32_t PF_HAS_ADV_SEC = 8;

// ---- Allowed-IP attributes.
inline constexpr uint16_t AA_FAMILY = 1;
inline constexpr uint16_t AA_IPADDR = 2;
inline constexpr uint16_t AA_CIDR = 3;
inline constexpr uint16_t AA_FLAGS = 4;
inline constexpr uint32_t AF_REMOVE_ME = 1;

inline constexpr int netlinkRecvTimeoutSec = 5;

// The stand-in also answers the link operations that ip performs against
// a real kernel, as commands of a family of its own.
inline constexpr const char* kStandinLinkFamily = "kmodsim";
inline constexpr uint8_t STANDIN_CMD_LINK_ADD = 1;
inline constexpr uint8_t STANDIN_CMD_LINK_DEL = 2;
inline constexpr uint8_t STANDIN_CMD_LINK_UP = 3;
inline constexpr uint16_t STANDIN_A_IFNAME = 1;
inline constexpr uint16_t STANDIN_A_KIND = 2;

struct Peer {
  std::string PublicKey{};
  std::string PresharedKey{};
  std::string Endpoint{};
  uint16_t Keepalive = 0;
  bool ReplaceAllowedIPs = false;
  bool UpdateOnly = false;
  bool Remove = false;
  std::vector<std::string> AllowedIPs{};
  bool SendProbe = false;
  bool TrustSrc = false;
  bool SendTrustSrc = false;
};

struct DeviceConfig {
  std::string Ifname{};
  std::string PrivateKey{};
  std::optional<uint16_t> ListenPort{};
  bool ReplacePeers = false;
  // By name: "jc" "jmin" "jmax" "s1".."s4" "h1".."h4" "i1".."i5"
  // "content_padding"; other names are skipped.
  std::map<std::string, uint32_t> Obfuscation{};
  std::string HeaderProtectionKey{};
  std::vector<Peer> Peers{};
};

struct PeerState {
  std::string PublicKey{};
  std::string PresharedKey{};
  std::string Endpoint{};
  uint16_t Keepalive = 0;
  std::vector<std::string> AllowedIPs{};
  uint64_t Rx = 0;
  uint64_t Tx = 0;
  int64_t LastHandshake = 0;
  uint64_t BFDRttNs = 0;
  uint64_t BFDLastOKTs = 0;
  uint32_t BFDLoss = 0;
  uint64_t BFDSeq = 0;

  bool operator==(const PeerState&) const = default;
};

struct DeviceState {
  uint32_t Ifindex = 0;
  std::string Ifname{};
  std::string PrivateKey{};
  std::string PublicKey{};
  uint16_t ListenPort = 0;
  uint32_t Fwmark = 0;
  std::vector<PeerState> Peers{};

  bool operator==(const DeviceState&) const = default;
};

// Transport carries whole datagrams; errors are the system's, unwrapped.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Status Send(std::span<const uint8_t> msg) = 0;
  // Blocks at most netlinkRecvTimeoutSec; gives the datagram's length.
  virtual base::Result<size_t> Recv(std::span<uint8_t> buf) = 0;
};

// The kernel's generic-netlink socket: "netlink socket: ...",
// "netlink bind: ...", "netlink rcvtimeo: ..." on failure.
base::Result<std::unique_ptr<Transport>> OpenKernelTransport();
// A seqpacket connection to the stand-in at path ("@name" is an abstract
// socket, which lives in the caller's network namespace as netlink does).
base::Result<std::unique_ptr<Transport>> OpenStandinTransport(const std::string& path);
// The stand-in's socket named by DROVANTIS_KMOD_STANDIN (environment only);
// empty when it is not selected.
std::string StandinPath();
// The stand-in when selected, else the kernel.
base::Result<std::unique_ptr<Transport>> OpenTransport();

class Client {
 public:
  explicit Client(std::unique_ptr<Transport> t) : t_(std::move(t)) {}

  base::Status Close();
  base::Status Set(const DeviceConfig& cfg);
  base::Result<DeviceState> Get(const std::string& ifname);
  uint16_t family() const { return family_; }

  // Resolves name through the controller and keeps its number.
  base::Status ResolveFamily(const std::string& name);
  // One request of cmd to the family with the given attribute bytes,
  // answered by an acknowledgement or an error.
  base::Status Exec(uint8_t cmd, std::span<const uint8_t> attrs);

 private:
  base::Status writeRaw(std::span<const uint8_t> msg);
  base::Result<std::optional<std::vector<uint8_t>>> next();
  // A message; nullopt for an acknowledgement.
  base::Result<std::optional<std::vector<uint8_t>>> read();

  std::unique_ptr<Transport> t_;
  uint16_t family_ = 0;
  std::vector<uint8_t> pending_;
};

// Opens a transport (OpenTransport) and resolves the family; the errors of
// either, unchanged.
base::Result<std::unique_ptr<Client>> OpenWith(const std::string& family);
base::Result<std::unique_ptr<Client>> Open();

// ---- The wire format, exposed for tests and the fuzz target.
using AttrMap = std::map<uint16_t, std::vector<uint8_t>>;

inline size_t align4(size_t n) { return (n + 3) & ~size_t(3); }
void putAttrBuf(std::vector<uint8_t>& out, uint16_t flags, uint16_t type, std::span<const uint8_t> payload);
// Header and attributes; type 0 (callers set the family), flags 5, seq 1.
std::vector<uint8_t> buildMsg(uint8_t cmd, std::span<const uint8_t> attrs);
// The attribute list of a SET_DEVICE request.
base::Result<std::vector<uint8_t>> encodeSet(const DeviceConfig& cfg);
std::vector<uint8_t> encodePeer(const Peer& p);
base::Result<std::vector<uint8_t>> encodeEndpoint(std::string_view text);
std::vector<uint8_t> encodeAllowedIP(std::string_view cidr, bool remove);
base::Result<AttrMap> parseAttrs(std::span<const uint8_t> b);
std::vector<PeerState> parsePeers(std::span<const uint8_t> b);
std::vector<std::string> parseAllowedIPs(std::span<const uint8_t> b);
std::string endpointFromSockaddr(std::span<const uint8_t> b);
// Folds one GET_DEVICE answer into st; "attr: bad len" on a malformed one.
base::Status collectAnswer(DeviceState& st, std::span<const uint8_t> msg);
base::Result<std::vector<uint8_t>> b64decode32(std::string_view text);
uint16_t portInt(std::string_view text);
// The message in lower-case hex with the key payloads written as "xx".
std::string debugHex(std::span<const uint8_t> msg);

// Standard base64 with padding (the keys' text form).
inline std::string B64Encode(std::span<const uint8_t> data) { return base::EncodeBase64(data); }
inline base::Result<std::vector<uint8_t>> B64Decode(std::string_view text) { return base::DecodeBase64(text); }

}  // namespace drovantis::netlink
