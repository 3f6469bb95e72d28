/*
 * Helpers shared by the actions: hubCall forwards through cli::fwdAdmin, passes a failure on, and
 * otherwise unwraps the answer's "result" entry.
 */
#include "cmd/drovantis/admin/admin.h"
#include "cmd/drovantis/render/lookup.h"

namespace drovantis::client::admin {

bool jsonOut(const Cmd& cmd) { return cli::getBool(cmd, "json"); }

base::Result<Json> hubCall(const Cmd& cmd, api::Local& cl, const std::string& method, Json args) {
  auto res = cli::fwdAdmin(cmd, cl, method, std::move(args));
  if (!res) return base::Fail(res.error());
  return render::entry(*res, "result");
}

}  // namespace drovantis::client::admin
