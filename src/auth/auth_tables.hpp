// The tables of the sign-in's records as they are written: auth.json (the
// user and the refresh token) and the status the page receives.
#pragma once

#include "auth/auth_state.hpp"
#include "state/record_schema.hpp"

namespace orvex::schema {

template <>
struct RecordTable<AuthUser> {
  static constexpr auto value = record<AuthUser>(
      "struct AuthUser",
      member("sub", &AuthUser::sub),
      member("email", &AuthUser::email),
      member("name", &AuthUser::name),
      member("preferred_username", &AuthUser::preferred_username));
};

template <>
struct RecordTable<StoredAuth> {
  static constexpr auto value = record<StoredAuth>(
      "struct StoredAuth",
      member("user", &StoredAuth::user),
      member("refresh_token", &StoredAuth::refresh_token));
};

template <>
struct RecordTable<AuthStatus> {
  static constexpr auto value = record<AuthStatus>(
      "struct AuthStatus",
      computed<AuthStatus>("logged_in", [](const AuthStatus& s) { return s.logged_in(); }),
      member("user", &AuthStatus::user));
};

}  // namespace orvex::schema
