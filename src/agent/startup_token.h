// Start-up steps 9 to 11: the authenticator built from the settings, the token verification loop
// (retried every 10 s with --retry-auth) and the RUN-mode rights check. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include "agent/settings/agent_settings.h"
#include "iam/auth/authenticator.h"

namespace agent {

inline constexpr auto kAuthRetryInterval = std::chrono::seconds(10);

// The service token could not be obtained (the token endpoint unreachable, its proxy refusing,
// its answer unusable); the transport's error is nested.
class TokenRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Step 9: the authenticator over an AuthConfig with the agent's mode, token URL and agent client
// credentials; in compatibility mode the --token value is its injected service token. `options`
// brings what start-up read from the environment (the environment itself, the CA bundle); its
// config and injected token are set here.
std::unique_ptr<iam::auth::Authenticator> build_authenticator(
    const AgentSettings& settings, iam::auth::AuthenticatorOptions options = {});

// Step 10: proves the service token with the server's token check, which waits as long and trusts
// the same certificates as the authenticator's own calls. Without retryAuth a failure
// ends start-up (StartupExit(1)); with it, `wait` (10 s) and again, without limit.
// `wait` throws StopRequested to end the loop; asked to wait no time it must return at once
// unless the loop must end: the grant and the token check ask it so, at least once a second,
// and a stop ends them too (as does the authenticator's own stop).
void verify_token_loop(const AgentSettings& settings, iam::auth::Authenticator& authenticator,
                       const std::function<void(std::chrono::seconds)>& wait = {});

// Step 11: the rights check; a refusal is logged and ends start-up (StartupExit(1)).
void check_rights(const AgentSettings& settings, iam::auth::Authenticator& authenticator);

}  // namespace agent
