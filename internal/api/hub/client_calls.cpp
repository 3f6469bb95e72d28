/*
 * Watches every call on a Client's channel from start to status. The factory gives each call its
 * own interceptor, which registers the call's context in the shared State before the metadata is
 * sent and takes it out when the status arrives or the interceptor is destroyed. State holds the
 * open calls and the closed flag under one mutex, so closing can cancel exactly the calls that are
 * registered and refuse the ones that come later. Each received status is also recorded as an RPC
 * metric.
 */
#include "internal/api/hub/client_calls.h"

#include <grpcpp/support/interceptor.h>

#include "internal/metricsx/requests.h"

namespace drovantis::api {
namespace {

using grpc::experimental::InterceptionHookPoints;

class CallInterceptor : public grpc::experimental::Interceptor {
 public:
  CallInterceptor(grpc::experimental::ClientRpcInfo* info, std::shared_ptr<Client::State> state)
      : info_(info),
        ctx_(info->client_context()),
        state_(std::move(state)),
        start_(std::chrono::system_clock::now()),
        mono_start_(std::chrono::steady_clock::now()) {}

  // A call abandoned before its status arrived still leaves the set.
  ~CallInterceptor() override {
    if (registered_) state_->End(ctx_);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      StartCall(m);
    }
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      FinishCall(m->GetRecvStatus());
    }
    // Needed for every batch, a refused call's included, since gRPC holds the batch until the
    // interceptor lets it go on.
    m->Proceed();
  }

 private:
  void StartCall(grpc::experimental::InterceptorBatchMethods* m) {
    if (!state_->Begin(ctx_)) {
      refused_ = true;
      // The call was never registered, so CloseAndCancel cannot reach it and it is cancelled here.
      // refused_ makes FinishCall report the closing whatever status comes back.
      ctx_->TryCancel();
      return;
    }
    registered_ = true;
    std::string cluster = state_->ClusterMetadata();
    if (!cluster.empty()) {
      m->GetSendInitialMetadata()->emplace(std::string(kClusterMetadataKey), std::move(cluster));
    }
  }

  void FinishCall(grpc::Status* status) {
    if (registered_) {
      state_->End(ctx_);
      // Keeps the destructor from ending the call a second time.
      registered_ = false;
    }
    // A call cancelled by its own context while the Client is open keeps its status, as does one
    // that ended with another code, OK for instance, just as the Client closed.
    if (refused_ || (status->error_code() == grpc::StatusCode::CANCELLED && state_->IsClosed())) {
      *status = grpc::Status(grpc::StatusCode::CANCELLED, "the client connection is closing");
    }
    metricsx::RecordRPC(
        info_->method(), start_,
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - mono_start_),
        StatusCodeName(status->error_code()));
  }

  grpc::experimental::ClientRpcInfo* info_;
  grpc::ClientContext* ctx_;
  std::shared_ptr<Client::State> state_;
  std::chrono::system_clock::time_point start_;
  std::chrono::steady_clock::time_point mono_start_;
  bool registered_ = false;
  bool refused_ = false;
};

class CallInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit CallInterceptorFactory(std::shared_ptr<Client::State> state) : state_(std::move(state)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    // gRPC takes ownership of the returned interceptor and deletes it with the call.
    return new CallInterceptor(info, state_);
  }

 private:
  std::shared_ptr<Client::State> state_;
};

}  // namespace

std::string Client::State::ClusterMetadata() const {
  base::ReaderLock lock(cluster_mu);
  return cluster;
}

bool Client::State::Begin(grpc::ClientContext* ctx) {
  base::MutexLock lock(calls_mu);
  // Tested under the same lock as the insert, so a call is either in the set when CloseAndCancel
  // walks it or is refused here.
  if (closed) return false;
  calls.insert(ctx);
  return true;
}

void Client::State::End(grpc::ClientContext* ctx) {
  base::MutexLock lock(calls_mu);
  calls.erase(ctx);
}

bool Client::State::CloseAndCancel() {
  base::MutexLock lock(calls_mu);
  // True goes to the first caller only, which is how Client::Close tells a repeated close.
  if (closed) return false;
  closed = true;
  // Under the lock, so that no call can end and free its context meanwhile.
  for (grpc::ClientContext* ctx : calls) ctx->TryCancel();
  return true;
}

bool Client::State::IsClosed() const {
  base::MutexLock lock(calls_mu);
  return closed;
}

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewCallInterceptorFactory(
    std::shared_ptr<Client::State> state) {
  return std::make_unique<CallInterceptorFactory>(std::move(state));
}

}  // namespace drovantis::api
