#include "agent/drive/vorlan_drive_starter.h"

// Work in progress: the constructor builds the real command line; the XML-RPC calls and the
// process supervision land next. Until then `send` answers every command with the failure
// result and `init_ed` starts nothing.

namespace agent::drive {

class XmlRpcClient {};

namespace platform_stub {}

VorlanDriveStarter::VorlanDriveStarter(std::string drive_exec, long port, bool vlfgui,
                                       std::string name, ExecEnum mode, std::string default_dir,
                                       std::string server, bool ssl, std::string token,
                                       bool debug_vlf, bool start_vlf,
                                       std::vector<std::string> extra_vlf_args,
                                       std::string vlf_client_id, std::string vlf_client_secret,
                                       bool keycloakEnabled, std::string config_file,
                                       std::string env_id, DriveTimings timings)
    : vlf_client_id_(std::move(vlf_client_id)),
      vlf_client_secret_(std::move(vlf_client_secret)),
      should_start_vlf_(start_vlf),
      mode_(mode),
      timings_(timings) {
  auto& cmd = vorlanDriveCommand_;
  cmd = {std::move(drive_exec),
         "-driveport",
         std::to_string(port),
         "-nuv-base-url",
         (ssl ? "https://" : "http://") + server,
         "-nuv-broker-url",
         (ssl ? "wss://" : "ws://") + server + "/mq/fedrive",
         "-nuv-environment-name",
         std::move(name),
         "-nuv-environment-mode",
         std::string(to_string(mode)),
         "-nuv-suite-root",
         std::move(default_dir),
         "-BonjourDiscoveryEnabled",
         "0"};
  if (keycloakEnabled) {
    cmd.insert(cmd.end(), {"-nuv-ini-file", std::move(config_file), "-nuv-execution-environment-id",
                           std::move(env_id)});
  } else {
    cmd.insert(cmd.end(), {"-nuv-auth-token", std::move(token)});
  }
  if (vlfgui) cmd.insert(cmd.end(), {"-runGUI", "Yes"});
  cmd.insert(cmd.end(), {"-RedirectOutputToFile", "Yes"});
  if (debug_vlf) cmd.insert(cmd.end(), {"-drivelogging", "1"});
  cmd.insert(cmd.end(), extra_vlf_args.begin(), extra_vlf_args.end());
}

VorlanDriveStarter::~VorlanDriveStarter() = default;

DriveResult VorlanDriveStarter::send(const std::string& /*cmd*/, XmlRpcValue /*arg*/) {
  return failure_result("Failed to establish XMLRPC communication with Vorlan Functional");
}

DriveResult VorlanDriveStarter::failure_result(const std::string& error) {
  std::string cleaned;
  for (char c : error) {
    if (c != '<' && c != '>') cleaned += c;
  }
  DriveResult result;
  result.text = "Status=Failure, Errors=1.0, Successes=0.0, faultString=" + cleaned;
  result.dictionary.set("Output", cleaned);
  result.dictionary.set("Result", XmlRpcValue(XmlRpcValue::Struct{{"Status", "Failure"},
                                                                  {"Errors", "1.0"},
                                                                  {"Successes", "0.0"},
                                                                  {"faultString", cleaned}}));
  return result;
}

void VorlanDriveStarter::enable_cloud_sut() { cloud_sut_enabled_ = true; }

void VorlanDriveStarter::init_ed() {
  if (started_) return;
  started_ = true;
  if (cloud_sut_enabled_)
    vorlanDriveCommand_.insert(vorlanDriveCommand_.end(), {"-CloudSutEnabled", "Yes"});
}

void VorlanDriveStarter::close() {}

void VorlanDriveStarter::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace agent::drive
