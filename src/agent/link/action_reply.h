// The reply to a file or asset action message, shaped from the action's result. Stateless and
// safe from any thread.
#pragma once

#include <optional>

#include "utils/json_text.h"

namespace agent {

// Whether a result counts as empty for the reply (empty text, array or object).
bool is_empty_result(const utils::OrderedJson& result);

// The reply to an action message: {deferred, vorlanDriveMsgIdent, results} when the request has
// "deferred"; otherwise {msg, vorlanDriveMsgIdent} for a non-empty result and no reply at all for
// an empty one. `ident` is the identifier as the reply echoes it (see Dispatcher). The identity
// keys are added by the link.
std::optional<utils::OrderedJson> action_reply(const utils::OrderedJson& message,
                                               const utils::OrderedJson& ident,
                                               utils::OrderedJson result);

}  // namespace agent
