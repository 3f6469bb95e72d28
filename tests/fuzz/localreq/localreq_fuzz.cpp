// Request lines come from any local process: every line must give a
// request or one of the request errors, the error must still make an
// answer line, and a parsed request must read back the same once written.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/api/local/lineio.h"

namespace {

using drovantis::base::Json;
namespace api = drovantis::api;

bool numbersAreDoubles(const Json& v) {
  if (v.is_number()) return v.is_number_float();
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!numbersAreDoubles(e)) return false;
    }
  }
  return true;
}

void checkLine(std::string_view line) {
  auto req = api::parseRequest(line);
  if (!req) {
    const std::string& msg = req.error().Message();
    if (msg.rfind("local: неверный запрос: ", 0) != 0 && msg != "local: пустой method") std::abort();
    // The error goes back to the client as an answer line.
    if (!api::encodeResponse({0, nullptr, msg})) std::abort();
    return;
  }
  if (req->Method.empty() || !req->Params.is_object() || !numbersAreDoubles(req->Params)) std::abort();
  Json again = Json::object();
  again["id"] = req->Id;
  again["method"] = req->Method;
  again["params"] = req->Params;
  auto text = drovantis::base::EncodeJSON(again);
  if (!text) std::abort();
  auto back = api::parseRequest(*text);
  if (!back || back->Id != req->Id || back->Method != req->Method || back->Params != req->Params) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Lines as the server frames them: split at each line feed.
  while (true) {
    auto nl = in.find('\n');
    checkLine(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return 0;
}
