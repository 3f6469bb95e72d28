// The agent-wide values every part of the lifecycle may use: the event
// publisher, the strings status reports send, and the local handler.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/api/local/handler.h"
#include "internal/base/json.h"

namespace drovantis::agent {

// ---- agent-wide values ----

using Publisher = std::function<void(const std::string& event, const base::Json& data)>;
// SetPublisher binds the event sink (the local server's PublishEvent);
// safe against concurrent publishing.
void SetPublisher(Publisher p);
// Publish sends an event when a publisher is bound; it never blocks.
void Publish(const std::string& event, const base::Json& data);

// The version, service code and platform texts that status reports send.
void SetReportedStrings(std::string version, std::string service, std::string platform);
std::string versionStringVal();
std::string serviceStringVal();
std::string platformStringVal();

// The handler NewAgentHandler made (null before).
std::shared_ptr<api::LocalHandlerImpl> AgentHandlerRef();

}  // namespace drovantis::agent
