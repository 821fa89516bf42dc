#include "assets_cli/error_report.h"

#include <optional>
#include <utility>

#include "asset_manager/client/exceptions.h"
#include "assets_cli/output.h"
#include "utils/http.h"
#include "utils/log.h"

namespace assets_cli {
namespace {

namespace am = asset_manager;
namespace http = utils::http;

// How deep the chain of causes is searched for the transport's failure; the translations nest
// one or two levels.
constexpr int kMaxCauseDepth = 8;

// What the first HTTP failure in the chain of causes below an error says.
struct TransportCause {
  std::string text;
  bool timeout;  // a utils::http::TimeoutError (connect time-outs included)
};

std::optional<TransportCause> transport_cause(const std::exception& error, int depth = 0) {
  if (depth >= kMaxCauseDepth) return std::nullopt;
  try {
    std::rethrow_if_nested(error);
  } catch (const http::HttpError& cause) {
    return TransportCause{.text = cause.what(),
                          .timeout = dynamic_cast<const http::TimeoutError*>(&cause) != nullptr};
  } catch (const std::exception& cause) {
    return transport_cause(cause, depth + 1);
  } catch (...) {
  }
  return std::nullopt;
}

// The transport's reason to add to the message. ConnectionException says only "Failed to connect
// to {url}" for a refusal, a reset, a cut answer or a TLS rejection alike; a TimeoutException
// that a failure other than a time-out caused would misname it. A time-out under a
// TimeoutException adds nothing the message does not say.
std::optional<std::string> transport_reason(const std::exception& error) {
  const bool connection = dynamic_cast<const am::ConnectionException*>(&error) != nullptr;
  const bool timeout = dynamic_cast<const am::TimeoutException*>(&error) != nullptr;
  if (!connection && !timeout) return std::nullopt;
  auto cause = transport_cause(error);
  if (!cause || cause->text.empty() || (timeout && cause->timeout)) return std::nullopt;
  return std::move(cause->text);
}

}  // namespace

// The INI reader's texts name the file, line and option but never a value, so every error is
// shown as its kind and message.
std::string error_line(const std::exception& error) {
  std::string message = error.what();
  if (const auto reason = transport_reason(error)) message += ": " + *reason;
  return "error: " + utils::log::exception_kind(error) + ": " + printable(message) + "\n";
}

}  // namespace assets_cli
