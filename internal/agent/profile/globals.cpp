/*
 * Keeps the agent-wide values behind one mutex. Setters replace a value under the lock and getters
 * return a copy, so callers hold no lock while using it.
 */
#include <mutex>

#include "internal/agent/profile/globals.h"
#include "internal/base/mutex.h"

namespace drovantis::agent {

namespace {

base::Mutex g_mu;
std::shared_ptr<Publisher> g_publisher GUARDED_BY(g_mu);
std::string g_version, g_service, g_platform GUARDED_BY(g_mu);
std::shared_ptr<api::LocalHandlerImpl> g_handler GUARDED_BY(g_mu);

}  // namespace

void SetPublisher(Publisher p) {
  base::MutexLock lk(g_mu);
  // An empty function is stored as null, so Publish only has to test the pointer.
  g_publisher = p ? std::make_shared<Publisher>(std::move(p)) : nullptr;
}

void Publish(const std::string& event, const base::Json& data) {
  std::shared_ptr<Publisher> p;
  {
    base::MutexLock lk(g_mu);
    // The shared pointer keeps the callable alive if SetPublisher replaces it meanwhile. The call
    // below runs without g_mu, so a sink may use these functions itself, and an old sink may still
    // get an event just after being replaced.
    p = g_publisher;
  }
  if (p) (*p)(event, data);
}

void SetReportedStrings(std::string version, std::string service, std::string platform) {
  base::MutexLock lk(g_mu);
  g_version = std::move(version);
  g_service = std::move(service);
  g_platform = std::move(platform);
}

std::string versionStringVal() {
  base::MutexLock lk(g_mu);
  return g_version;
}
std::string serviceStringVal() {
  base::MutexLock lk(g_mu);
  return g_service;
}
std::string platformStringVal() {
  base::MutexLock lk(g_mu);
  return g_platform;
}

std::shared_ptr<api::LocalHandlerImpl> AgentHandlerRef() {
  base::MutexLock lk(g_mu);
  return g_handler;
}

void setAgentHandlerRef(std::shared_ptr<api::LocalHandlerImpl> h) {
  base::MutexLock lk(g_mu);
  g_handler = std::move(h);
}

}  // namespace drovantis::agent
