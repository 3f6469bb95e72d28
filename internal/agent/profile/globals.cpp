#include <mutex>

#include "internal/agent/profile/globals.h"

namespace drovantis::agent {

namespace {

std::mutex g_mu;
std::shared_ptr<Publisher> g_publisher;
std::string g_version, g_service, g_platform;
std::shared_ptr<api::LocalHandlerImpl> g_handler;

}  // namespace

void SetPublisher(Publisher p) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_publisher = p ? std::make_shared<Publisher>(std::move(p)) : nullptr;
}

void Publish(const std::string& event, const base::Json& data) {
  std::shared_ptr<Publisher> p;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    p = g_publisher;
  }
  if (p) (*p)(event, data);
}

void SetReportedStrings(std::string version, std::string service, std::string platform) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_version = std::move(version);
  g_service = std::move(service);
  g_platform = std::move(platform);
}

std::string versionStringVal() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_version;
}
std::string serviceStringVal() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_service;
}
std::string platformStringVal() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_platform;
}

std::shared_ptr<api::LocalHandlerImpl> AgentHandlerRef() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_handler;
}

void setAgentHandlerRef(std::shared_ptr<api::LocalHandlerImpl> h) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_handler = std::move(h);
}

}  // namespace drovantis::agent
