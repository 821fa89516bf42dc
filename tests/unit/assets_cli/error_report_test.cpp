#include "assets_cli/error_report.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "asset_manager/client/asset_manager.h"
#include "asset_manager/client/exceptions.h"
#include "utils/http.h"

namespace assets_cli {
namespace {

namespace am = asset_manager;
namespace http = utils::http;

constexpr const char* kUrl = "http://vam.test/asset_manager/api/v1/assets/A";

// The error line of what `fail` throws once it has gone through the facade's translation, the way
// a command's failure reaches the program.
std::string line_of(const std::function<void()>& fail) {
  try {
    am::translate_exceptions(fail);
  } catch (const std::exception& error) {
    return error_line(error);
  }
  return "no error";
}

// A download step that wraps the transport's failure as the download's time-out.
std::string download_line_of(const std::function<void()>& fail) {
  try {
    try {
      fail();
    } catch (const http::HttpError&) {
      std::throw_with_nested(am::TimeoutException("Failed to download asset A. Timed out"));
    }
  } catch (const std::exception& error) {
    return error_line(error);
  }
  return "no error";
}

// The transport's own reason shows under a failure to connect, and under a time-out only when
// the cause was no time-out; other kinds and uncaused errors are shown as they are.
TEST(ErrorLine, ShowsTheTransportsReasonWhereTheKindHidesIt) {
  const struct {
    const char* name;
    std::string line;
    std::string expected;
  } cases[] = {
      {"a reset under ConnectionException",
       line_of([] { throw http::ConnectError("Recv failure: Connection reset by peer", kUrl); }),
       std::string("error: ConnectionException: Failed to connect to ") + kUrl +
           ": Recv failure: Connection reset by peer\n"},
      {"a connect time-out under ConnectionException",
       line_of([] { throw http::ConnectTimeoutError("Connection timed out after 1001 ms", kUrl); }),
       std::string("error: ConnectionException: Failed to connect to ") + kUrl +
           ": Connection timed out after 1001 ms\n"},
      {"a read time-out under TimeoutException",
       line_of([] { throw http::TimeoutError("No data for 30 s", kUrl); }),
       std::string("error: TimeoutException: Request timed out: ") + kUrl + "\n"},
      {"a cut answer named a time-out", download_line_of([] {
         throw http::ConnectError("transfer closed with 10 bytes remaining to read", kUrl);
       }),
       "error: TimeoutException: Failed to download asset A. Timed out: transfer closed with 10 "
       "bytes remaining to read\n"},
      {"a control character of the cause",
       line_of([] { throw http::ConnectError("line\nbreak", kUrl); }),
       std::string("error: ConnectionException: Failed to connect to ") + kUrl + ": line?break\n"},
      {"a redirect loop stays the HTTP client's own error",
       line_of([] { throw http::HttpError("Maximum (30) redirects followed", kUrl); }),
       "error: HttpError: Maximum (30) redirects followed\n"},
      {"a ConnectionException without a cause",
       line_of([] { throw am::ConnectionException("Failed to connect to x"); }),
       "error: ConnectionException: Failed to connect to x\n"},
      {"another kind with an HTTP cause", line_of([] {
         try {
           throw http::ConnectError("reset", kUrl);
         } catch (...) {
           std::throw_with_nested(am::AssetManagerException("Failed to download b.txt"));
         }
       }),
       "error: AssetManagerException: Failed to download b.txt\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace assets_cli
