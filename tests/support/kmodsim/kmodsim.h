// A stand-in for the AmneziaWG kernel modules ("amneziawg", "amneziadv")
// on machines that do not have them, so that the kernel back-end, module
// selection and the generic-netlink client run here exactly as they would
// against the modules.  It is never part of a normal installation.
//
// Selecting it: set DROVANTIS_KMOD_STANDIN to the stand-in's socket path
// (a leading "@" names an abstract socket, which, like netlink, belongs to
// the network namespace it was made in).  The setting is read from the
// environment only and is off (empty) by default; with it off the agent
// behaves exactly as on a machine without the modules.  With it on, the
// netlink client talks to the stand-in over a Unix seqpacket connection
// instead of the kernel, and the link operations (ip link add ... type
// MODULE, set up, del) are answered by the stand-in instead of ip.
//
// Model decodes the same request bytes the modules get: it answers family
// resolution for the modules it is configured with, keeps devices, and
// applies SET_DEVICE the way the modules are relied on to (peer flags,
// refusal of attributes it does not know, the amneziadv attributes,
// send-probe, trust-source).  A module can be configured as an older one
// that refuses the newer attributes.  Server serves a Model on a socket;
// the daemon drovantis-kmodsim adds Engine, which opens a TUN per device
// and carries its traffic with the userspace WireGuard engine.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace drovantis::kmodsim {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 32>;

struct ModuleSpec {
  std::string name{};         // family name and link type
  bool bfd = false;         // knows send-probe and reports BFD values
  bool bfdSilent = false;   // takes send-probe but never reports a sequence
  bool trustSrc = false;    // knows the trust-source attribute
  bool legacy = false;      // older: no S3/S4, I1..I5, HPK, content padding
};
// The usual behaviour of a module: "amneziadv" with BFD and trust-source,
// any other name without them.
ModuleSpec Module(const std::string& name);

struct AllowedIP {
  uint16_t family = 0;  // 2 or 10
  Bytes addr{};           // 4 or 16 bytes, host bits cleared
  uint8_t cidr = 0;
  bool operator==(const AllowedIP&) const = default;
};

struct PeerRec {
  Key pub{};
  std::optional<Key> psk{};
  Bytes endpoint{};  // the socket address as sent; empty for none
  uint16_t keepalive = 0;
  std::vector<AllowedIP> allowed{};
  bool trustSrc = false;
  uint64_t rx = 0;
  uint64_t tx = 0;
  int64_t lastHandshake = 0;
  uint64_t bfdRttNs = 0;
  uint64_t bfdLastOKTs = 0;
  uint32_t bfdLoss = 0;
  uint64_t bfdSeq = 0;

  std::string PubBase64() const;
  std::string EndpointText() const;
  std::vector<std::string> AllowedTexts() const;
};

struct DeviceRec {
  std::string name{};
  std::string module{};
  uint32_t ifindex = 0;
  bool up = false;
  std::optional<Key> priv{};
  std::optional<Key> pub{};
  uint16_t port = 0;
  std::map<uint16_t, uint32_t> obfs{};  // by attribute number
  std::optional<Key> hpk{};
  std::vector<PeerRec> peers{};  // in order of creation

  PeerRec* Find(const std::string& pubB64);
};

// One SET_DEVICE as decoded, accepted or refused (err = the errno sent).
struct SetRecord {
  struct PeerReq {
    std::string pub{};  // base64; empty when the entry had no key
    uint32_t flags = 0;
    bool psk = false;
    bool endpoint = false;
    std::optional<uint16_t> keepalive{};
    std::vector<std::string> allowed{};
    bool sendProbe = false;
    std::optional<uint8_t> trustSrc{};
  };
  std::string module{};
  std::string ifname{};
  int err = 0;
  bool privateKey = false;
  std::optional<uint16_t> port{};
  bool replacePeers = false;
  std::map<uint16_t, uint32_t> obfs{};
  bool hpk = false;
  std::vector<PeerReq> peers{};
};

// Hooks let the daemon make devices real; each runs under the model's lock
// and gives 0 or the errno with which the request is refused.
class Hooks {
 public:
  virtual ~Hooks() = default;
  virtual int LinkAdded(DeviceRec&) { return 0; }
  virtual void LinkUp(DeviceRec&) {}
  virtual void LinkDeleted(const DeviceRec&) {}
  virtual int Applied(DeviceRec&) { return 0; }
  virtual void Probe(DeviceRec&, PeerRec&) {}
  // Before a device is read: live values into the record.
  virtual void Refresh(DeviceRec&) {}
};

class Model {
 public:
  explicit Model(std::vector<ModuleSpec> modules, Hooks* hooks = nullptr);

  // One request datagram in, the answer datagrams out.
  std::vector<Bytes> Handle(std::span<const uint8_t> req);

  // ---- Inspection and set-up.
  std::optional<DeviceRec> Device(const std::string& name) const;
  std::vector<std::string> Links() const;
  std::vector<SetRecord> Sets() const;
  void ClearSets();
  // Changes a peer's record in place (counters, handshake, BFD values).
  bool UpdatePeer(const std::string& dev, const std::string& pubB64, const std::function<void(PeerRec&)>& fn);
  // How many peers one dump answer carries at most.
  void SetPeersPerAnswer(size_t n);
  // Whether a new listen port is checked for being free (as binding it
  // would); on by default.
  void SetCheckPorts(bool on);

 private:
  struct Req;
  std::vector<Bytes> control(const Req& r);
  std::vector<Bytes> link(const Req& r);
  std::vector<Bytes> getDevice(const Req& r, const ModuleSpec& m);
  std::vector<Bytes> setDevice(const Req& r, const ModuleSpec& m);
  const ModuleSpec* moduleFor(uint16_t family) const;

  mutable std::mutex mu_;
  std::vector<ModuleSpec> modules_{};
  Hooks* hooks_;
  std::map<std::string, DeviceRec> devices_{};
  std::vector<SetRecord> sets_{};
  uint32_t nextIfindex_ = 100;
  size_t peersPerAnswer_ = 3;
  bool checkPorts_ = true;
};

// Server answers the model's requests on a seqpacket socket, one poll loop
// for all connections.
class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Listen(const std::string& path, Model& model);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  void Close();

 private:
  Server(int fd, int wake, std::string path, Model& model);
  void loop();

  int fd_;
  int wakeR_;
  int wakeW_;
  std::string path_{};
  Model& model_;
  std::thread thread_;
};

// Engine makes each device real for the daemon: a TUN of the device's name
// from link creation on, and a userspace session carrying its traffic once
// the device has a private key.  Defined in engine.cpp.
std::unique_ptr<Hooks> NewEngine();

}  // namespace drovantis::kmodsim
