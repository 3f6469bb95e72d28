/*
 * Carries admin requests and users' tokens between a local caller and a cluster's hub.
 * forwardAdmin picks the cluster, reads the caller's stored token, sends the call under one
 * overall time budget and decodes the JSON reply. authSet has the hub judge a new token through
 * validatePAT and stores it once it is found valid. The handler's mutex is held for short copies
 * of shared fields and released before a call to the hub.
 */
#include <cmath>

#include "internal/api/local/handler.h"
#include "internal/api/local/pat.h"
#include "internal/base/gofmt.h"

namespace drovantis::api {

// Membership raises forwardAdmin's limit from one attempt to three. A method that changes
// something must stay out, since a call that failed may already have taken effect on the hub.
const std::set<std::string> AdminReadOnlyMethods = {
    "ListNodes", "NetworkStatus", "Dns", "ClusterConfigGet", "ClusterStatus", "ObfuscationStatus",
};
const std::set<std::string> AdminServerOnlyMethods = {"AuthIssue", "AuthRevoke"};

namespace {

constexpr auto kValidateLimit = std::chrono::seconds(15);

bool adminReadOnly(const std::string& method) { return AdminReadOnlyMethods.contains(method); }
bool forwardRetryable(const grpc::Status& st) { return Retryable(st); }

base::ContextPtr orBackground(const base::ContextPtr& ctx) { return ctx ? ctx : base::Context::Background(); }

// Rewrites integers at any depth as doubles, leaving other scalars alone. Above 2^53 this can
// round: 9007199254740993 becomes 9007199254740992.
void numbersToDouble(base::Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned())
    v = v.get<double>();
  else if (v.is_structured())
    for (auto& e : v) numbersToDouble(e);
}

// readCallerPAT reads the caller's token for cluster with the caller's
// rights, and only from a home that is the caller's own.
std::string readCallerPAT(const PeerCred& peer, const std::string& home, const std::string& cluster) {
  if (home.empty()) return "";
  // The rights object stays in scope until the return, so both the ownership check and the read
  // happen before it is destroyed. Each refusal here yields an empty token rather than an error,
  // and forwardAdmin then sends the request with an empty pat.
  auto rights = CallerRights::Take(peer);
  if (!rights) return "";
  if (!homeBelongsTo(home, peer)) return "";
  return ReadPAT(home, cluster);
}

base::Status storeCallerPAT(const PeerCred& peer, const std::string& cluster, const std::string& token,
                            const std::string& home) {
  if (home.empty()) return base::Failf("pat: нет HOME");
  // Same order as in readCallerPAT, but a refusal is returned as an error, so that authSet does
  // not report a token as stored when it was not.
  auto rights = CallerRights::Take(peer);
  if (!rights) return base::Fail(rights.error());
  if (!homeBelongsTo(home, peer)) {
    return base::Failf("pat: каталог {} не принадлежит вызывающему пользователю", base::Quote(home));
  }
  return WritePATFile(cluster, token, home);
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

base::Result<base::Json> LocalHandlerImpl::forwardAdmin(const RequestContext& rc, const base::Json& params) {
  std::string method = getString(params, "method");
  if (method.empty()) return base::Failf("forward_admin: нужен method");
  auto cluster = resolveCluster(params);
  if (!cluster) return base::Fail(cluster.error());
  // resolveCluster returns a name given in the request without looking at the list, so a top-level
  // one is compared here and the error can show the connected names.
  if (std::string named = getString(params, "__cluster"); !named.empty()) {
    std::vector<std::string> names;
    {
      base::MutexLock lk(mu);
      // Copied under the lock so that the search and the message can do without it.
      names = clusterNamesLocked();
    }
    if (std::find(names.begin(), names.end(), named) == names.end()) {
      return base::Failf("forward_admin: кластер {} не подключён (доступны: {})", base::Quote(named), joinNames(names));
    }
  }
  base::Json args = base::Json::object();
  // Missing args, or args that are not an object, are sent as {}.
  if (auto it = params.find("args"); it != params.end() && it->is_object()) args = *it;
  auto argsJson = base::EncodeJSON(args);
  if (!argsJson) return base::Fail(base::Wrapf(argsJson.error(), "forward_admin: marshal args: "));
  std::string home = getString(params, "home");
  if (home.empty()) {
    base::MutexLock lk(mu);
    home = patHome;
  }
  std::string token = readCallerPAT(rc.Peer, home, *cluster);

  // One deadline covers the attempts and the pauses together, so a retry gets just the time that
  // is left. Each way out of the loop calls cancel.
  auto [budget, cancel] = base::Context::WithTimeout(orBackground(rc.Ctx), forwardBudget);
  int attempts = adminReadOnly(method) ? 3 : 1;
  ::drovantis::v1::AdminForwardResponse resp;
  for (int attempt = 1;; attempt++) {
    // Looked up again on each attempt, so a retry picks up a client that was registered during the
    // pause.
    ClientPtr c = hubClientFor(*cluster);
    if (!c) {
      cancel();
      return base::Failf("forward_admin: нет соединения с лидером");
    }
    ::drovantis::v1::AdminForwardRequest req;
    req.set_method(method);
    req.set_args_json(*argsJson);
    req.set_pat(token);
    resp.Clear();
    grpc::Status st;
    {
      // The inner scope ends this call's context before the pause; the next attempt builds a new
      // one, as a gRPC client context serves a single call.
      CallContext call(budget);
      st = c->Node().ForwardAdmin(call, req, &resp);
    }
    if (st.ok()) break;
    // The tests run left to right, so the pause happens only if another attempt is allowed. With
    // three attempts there are at most two pauses, 300 ms in all by default. The status returned
    // is that of the latest attempt.
    if (attempt >= attempts || !forwardRetryable(st) || budget->Done() || !budget->Sleep(forwardRetryPause)) {
      cancel();
      return base::Fail(StatusError(st));
    }
  }
  cancel();

  // An empty reply and a JSON null both become a null result; an array or a bare value is an
  // error.
  if (resp.result_json().empty()) return base::Json{{"result", nullptr}};
  auto decoded = base::ParseJSON(resp.result_json());
  if (!decoded) return base::Fail(base::Wrapf(decoded.error(), "forward_admin: результат: "));
  if (decoded->is_null()) return base::Json{{"result", nullptr}};
  if (!decoded->is_object()) {
    return base::Failf("forward_admin: результат: json: cannot unmarshal {} into an object", decoded->type_name());
  }
  numbersToDouble(*decoded);
  return base::Json{{"result", std::move(*decoded)}};
}

base::Result<LocalHandlerImpl::PATCheck> LocalHandlerImpl::validatePAT(const base::ContextPtr& ctx,
                                                                       const std::string& cluster,
                                                                       const std::string& token) {
  ClientPtr c = cluster.empty() ? GetClient() : hubClientFor(cluster);
  if (!c) return base::Failf("validatePAT: нет соединения с лидером");
  ::drovantis::v1::AuthValidateRequest req;
  req.set_token(token);
  ::drovantis::v1::AuthValidateResponse resp;
  CallContext call(orBackground(ctx), kValidateLimit);
  grpc::Status st = c->Admin().AuthValidate(call, req, &resp);
  if (!st.ok()) return base::Fail(StatusError(st));
  // A token the hub rejects is still a successful result with valid false, so callers must test
  // both the result and the flag.
  return PATCheck{resp.valid(), resp.name()};
}

// The token is checked with the hub of the cluster it is stored for, so
// that it never reaches another cluster's hub.
base::Result<base::Json> LocalHandlerImpl::authSet(const RequestContext& rc, const base::Json& params) {
  std::string pat = getString(params, "pat");
  std::string cluster = getString(params, "__cluster");
  std::string home = getString(params, "home");
  if (pat.empty()) return base::Failf("auth_set: нужен pat");
  // Tested first to answer with this method's own message. validatePAT fetches the client again,
  // so it can still find none if the connection changes in between.
  if (!(cluster.empty() ? GetClient() : hubClientFor(cluster)))
    return base::Failf("auth_set: нет соединения с лидером");
  auto check = validatePAT(rc.Ctx, cluster, pat);
  if (!check) return base::Fail(check.error());
  if (!check->valid) return base::Failf("auth_set: PAT недействителен");
  // The home directory is first examined here, so a missing or foreign one is reported after the
  // hub has accepted the token.
  if (auto st = storeCallerPAT(rc.Peer, cluster, pat, home); !st) return base::Fail(st.error());
  return base::Json{{"ok", true}, {"name", check->name}};
}

}  // namespace drovantis::api
