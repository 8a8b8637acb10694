/*
 * Builds the sign-in state at start-up; a provider setting that cannot be used does not fail
 * create, it only fills provider_problem.
 */
#include "auth/auth_state.hpp"

namespace orvex {

std::shared_ptr<AuthState> AuthState::create(AuthSession session) {
  auto auth = std::make_shared<AuthState>();
  auth->session = std::make_shared<Guarded<AuthSession>>(std::move(session));
  auto provider = provider_endpoints_from_env();
  if (provider)
    auth->provider = std::move(*provider);
  else
    auth->provider_problem = provider.message();
  return auth;
}

}  // namespace orvex
