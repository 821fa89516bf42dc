// AgentIdentity: who this agent is to the server. Built once by the agent's root from the
// settings and read-only afterwards (safe to read from any thread); the link turns it into the
// identity keys merged into every frame it sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/settings/execution_mode.h"
#include "utils/json_text.h"

namespace agent {

struct AgentIdentity {
  std::optional<std::string> host{};  // the server's network location; none when not configured
  long port = 5400;                   // the test tool's XML-RPC port
  ExecEnum executionMode = ExecEnum::RUN;
  std::string suiteRootFolder{};
  bool ssl = true;  // "wss://" rather than "ws://"
  // The environment name. When empty, the machine's address and domain name stand in for it.
  std::string agentName{};
  std::string myIPAddr{};
  std::string myFQDName{};

  std::string_view protocol() const { return ssl ? "wss://" : "ws://"; }
  // The name the server shows for this agent: agentName, else the domain name.
  const std::string& display_name() const { return agentName.empty() ? myFQDName : agentName; }
};

// The identity as the server reads it, keys in wire order: host, port, executionMode,
// suiteRootFolder, protocol, then agentName, or myIPAddr and myFQDName.
utils::OrderedJson identity_record(const AgentIdentity& identity);

}  // namespace agent
