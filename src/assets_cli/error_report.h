// The line that nuv-assets prints on standard error when a command fails:
// "error: <kind>: <message>", where the kind is the exception's class name (for the asset
// manager family the name of the failure, e.g. AssetDoesNotExistException). A failure to connect
// or a time-out of the asset manager adds the transport's own reason (": Recv failure: Connection
// reset by peer"), which its message alone does not give. Always one line and never a secret:
// the INI reader's texts that quote raw values or lines (which may hold a client secret) are cut
// to the part that names the place, and the HTTP client's texts hold no header or body. Pure;
// safe from any thread.
#pragma once

#include <exception>
#include <string>

namespace assets_cli {

// With its line end.
std::string error_line(const std::exception& error);

}  // namespace assets_cli
