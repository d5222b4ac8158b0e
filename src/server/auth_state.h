// What sign-in keeps for the life of the HTTP server: the session store
// (sessions themselves live only in the database, and so do sign-in
// failures and locks). The start-up token stays with the server itself.
#pragma once
#include "server/sessions.h"

namespace mirvel {

struct AuthState {
    explicit AuthState(Db& db) : sessions(db) {}

    SessionStore sessions;
};

} // namespace mirvel
