// The kernel's rtnetlink dumps reach the routes code as bytes: each parser
// must take any run of them, and what it keeps must stay within the
// bounds the comparisons rely on.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/dataplane/host/host_view.h"

using namespace drovantis::dataplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  HostView v;
  bool done = false;
  (void)ParseLinkDump(in, v, done);
  (void)ParseAddrDump(in, v, done);
  (void)ParseRouteDump(in, v, done);
  for (const auto& r : v.routes) {
    if (r.len < 0 || r.len > 32 || r.dst.empty()) std::abort();
  }
  for (const auto& a : v.addrs) {
    if (a.addr.empty()) std::abort();
  }
  (void)v.HasRoute(kMainRouteTable, "10.0.0.0/8", "eth0", "");
  return 0;
}
