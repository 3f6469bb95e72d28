#include "internal/api/handler.h"
#include "internal/base/gofmt.h"

namespace drovantis::api {

// The method table; only the hub-facing methods are served so far.
base::Result<base::Json> LocalHandlerImpl::Handle(const RequestContext& rc, const std::string& method,
                                                  const base::Json& params) {
  if (method == "forward_admin") return forwardAdmin(rc, params);
  if (method == "auth_set") return authSet(rc, params);
  return base::Failf("local: неизвестный метод {}", base::Quote(method));
}

}  // namespace drovantis::api
