#pragma once

#include <QString>

namespace kestrive {

// What the command line and the environment hand to the windows at start.
struct StartupOptions {
    // A grant to fill into the sign-in fields (both empty: none).
    QString client_secret;
    QString refresh_token;
    // The windows say they talk to the local simulator.
    bool simulator = false;
};

inline constexpr char CLIENT_SECRET_ENV[] = "KESTRIVE_CLIENT_SECRET";
inline constexpr char REFRESH_TOKEN_ENV[] = "KESTRIVE_REFRESH_TOKEN";

// With `options.simulator` set, reads the grant from the two variables above.
// Without it they are ignored with a warning: a process's initial environment
// stays readable in /proc for its whole life, so only the simulator's
// throwaway grant may travel there. Either way they are removed from the
// environment, so no program started later inherits them.
void take_grant_from_environment(StartupOptions& options);

// Sign in, run the main window, and on sign-out start again on a fresh
// session. Returns 0 when the sign-in window is left, else the event loop's code.
// Needs the QApplication and the theme in place.
int run_session_loop(const StartupOptions& options = {});

} // namespace kestrive
