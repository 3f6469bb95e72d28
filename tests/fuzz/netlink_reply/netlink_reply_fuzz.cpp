// Answers from a module or the stand-in read by the netlink client: the
// input is split into datagrams at each 0xff 0xfe 0xfd marker and fed to a
// dump, a family resolution and the attribute readers.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "internal/dataplane/kernel/netlink/netlink.h"

namespace {

using drovantis::netlink::Transport;
using Bytes = std::vector<uint8_t>;

class Replay : public Transport {
 public:
  explicit Replay(std::deque<Bytes> d) : d_(std::move(d)) {}
  drovantis::base::Status Send(std::span<const uint8_t>) override { return drovantis::base::Ok(); }
  drovantis::base::Result<size_t> Recv(std::span<uint8_t> buf) override {
    if (d_.empty()) return drovantis::base::Failf("resource temporarily unavailable");
    Bytes b = std::move(d_.front());
    d_.pop_front();
    size_t n = std::min(b.size(), buf.size());
    std::copy(b.begin(), b.begin() + n, buf.begin());
    return n;
  }

 private:
  std::deque<Bytes> d_;
};

std::deque<Bytes> split(const uint8_t* data, size_t size) {
  std::deque<Bytes> out(1);
  for (size_t i = 0; i < size; ++i) {
    if (i + 2 < size && data[i] == 0xff && data[i + 1] == 0xfe && data[i + 2] == 0xfd) {
      out.emplace_back();
      i += 2;
      continue;
    }
    out.back().push_back(data[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace nl = drovantis::netlink;
  {
    nl::Client c(std::make_unique<Replay>(split(data, size)));
    (void)c.Get("wg0");
  }
  {
    nl::Client c(std::make_unique<Replay>(split(data, size)));
    (void)c.ResolveFamily("amneziawg");
  }
  std::span<const uint8_t> b(data, size);
  (void)nl::parseAttrs(b);
  (void)nl::parsePeers(b);
  (void)nl::parseAllowedIPs(b);
  (void)nl::endpointFromSockaddr(b);
  (void)nl::debugHex(b);
  nl::DeviceState st;
  (void)nl::collectAnswer(st, b);
  return 0;
}
