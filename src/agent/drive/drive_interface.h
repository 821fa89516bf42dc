// DriveInterface: what the dispatcher needs of the test-tool drive. VorlanDriveStarter implements
// it; tests use fakes. Called on the main thread only, except `close`, which the close thread runs.
#pragma once

#include <string>

#include "agent/drive/xmlrpc_value.h"

namespace agent::drive {

// The pair a command gives back: a text result (usually a string; the tool's raw return value for
// "StartSession", "EndSession", "CaptureImage", "GetScreen") and the result dictionary (a struct).
struct DriveResult {
  XmlRpcValue text{std::string()};
  XmlRpcValue dictionary{XmlRpcValue::empty_struct()};
};

// The pair that stands in for a command that failed with the error text `error` (its angle
// brackets dropped): "Status=Failure, Errors=1.0, Successes=0.0, faultString=<error>" and a
// dictionary with that error as Output and a failure Result. What `send` gives back for a
// failure, and what the dispatcher answers with when the tool's own result cannot be sent.
DriveResult failure_result(const std::string& error);

class DriveInterface {
 public:
  virtual ~DriveInterface() = default;

  // Runs one server command; never throws: failures come back as the failure result.
  virtual DriveResult send(const std::string& cmd, XmlRpcValue arg) = 0;
  // Switches on the cloud-SUT option; takes effect at the first start only.
  virtual void enable_cloud_sut() = 0;
  // Starts the test tool the first time it is called; later calls do nothing.
  virtual void init_ed() = 0;
  // Quits the tool, waits up to 10 s, then kills its descendants (run on the close thread).
  virtual void close() = 0;
  // Waits until the drive thread (if any) has ended.
  virtual void join() = 0;
};

}  // namespace agent::drive
