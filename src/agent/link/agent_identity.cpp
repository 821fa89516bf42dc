#include "agent/link/agent_identity.h"

namespace agent {

utils::OrderedJson identity_record(const AgentIdentity& identity) {
  utils::OrderedJson record = utils::OrderedJson::object();
  record["host"] = identity.host ? utils::OrderedJson(*identity.host) : utils::OrderedJson(nullptr);
  record["port"] = identity.port;
  record["executionMode"] = std::string(to_string(identity.executionMode));
  record["suiteRootFolder"] = identity.suiteRootFolder;
  record["protocol"] = std::string(identity.protocol());
  if (!identity.agentName.empty()) {
    record["agentName"] = identity.agentName;
  } else {
    record["myIPAddr"] = identity.myIPAddr;
    record["myFQDName"] = identity.myFQDName;
  }
  return record;
}

}  // namespace agent
