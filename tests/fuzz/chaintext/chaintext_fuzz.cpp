// Relay-chain texts come from the hub inside its node list: every text
// gives a chain or "-", and the hop count agrees with the hops shown.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/drovantis/views/nodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  using namespace drovantis::client::views;
  auto nodes = drovantis::base::Json::parse(R"([{"name":"h1","enabled":true}])");
  std::string path = chainPathStr(raw);
  std::string length = chainLenStr(raw);
  auto hops = chainHops(raw, nodes);
  if ((path == "-") != (length == "-")) std::abort();
  if ((path == "-") != hops.empty()) std::abort();
  if (length != "-" && std::to_string(hops.size()) != length) std::abort();
  if (exitChainStr(raw).empty()) std::abort();
  return 0;
}
