// What sign-in keeps for the life of the HTTP server: the session store
// (sessions themselves live only in the database) and the login limiter
// (memory only; a restart forgets it). The start-up token stays with the
// server itself.
#pragma once
#include "server/login_limiter.h"
#include "server/sessions.h"

namespace mirvel {

struct AuthState {
    explicit AuthState(Db& db) : sessions(db) {}

    SessionStore sessions;
    LoginLimiter limiter;
};

} // namespace mirvel
