// Turns an error answer of the Versioned Asset Manager into the exception kind that its problem
// type names. Holds no state; safe from any thread.
#pragma once

#include "utils/http.h"

namespace asset_manager {

// Never returns. Loads the body as a Problem and throws the class that ERROR_TO_EXCEPTION_MAP
// gives for its type (AssetManagerException for any other type) with the problem's detail as
// the message. A body that is no problem is logged ("Failed to deserialize exception", on the
// client's logger) and gives AssetManagerException with the HTTP error's own text. The status
// plays no part. `http_error` is nested in the thrown exception as its cause.
[[noreturn]] void translate_exception(const utils::http::StatusError& http_error);

}  // namespace asset_manager
