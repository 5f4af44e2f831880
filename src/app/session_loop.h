#pragma once

#include <QString>

#include <memory>

class QLockFile;
class QLocalServer;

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

// One Kestrive per state directory, so two windows never overwrite each
// other's positions.json.
inline const QString ALREADY_RUNNING = QStringLiteral("Kestrive is already running");
inline const QString INSTANCE_LOCK_FILE = QStringLiteral("kestrive.lock");

struct InstanceLock {
    // Held for the object's life; null when not taken.
    std::unique_ptr<QLockFile> file;
    // A live process holds it.
    bool held_elsewhere = false;
    // Why it could not be taken otherwise (an unwritable state directory): the
    // program runs on without it.
    QString error;
    InstanceLock();
    InstanceLock(InstanceLock&&) noexcept;
    ~InstanceLock();
};

// Takes the state directory's lock, taking over one left by a process that
// is gone. Needs no application object and never logs: it comes before the
// log, since a second start must not empty the running one's debug.log.
InstanceLock lock_state_directory();

// The running instance's side: a second start's knock brings its windows forward.
// Null when the channel cannot be opened (the lock still holds).
std::unique_ptr<QLocalServer> listen_for_second_starts();
// A second start's side: asks the running instance to come forward; true when it answered.
bool knock_on_running_instance();

// Sign in, run the main window, and on sign-out start again on a fresh
// session. Returns 0 when the sign-in window is left, else the event loop's code.
// Needs the QApplication and the theme in place.
int run_session_loop(const StartupOptions& options = {});

} // namespace kestrive
