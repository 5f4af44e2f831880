#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace kestrive {

// Credentials: the OS credential store under KEYRING_SERVICE, with the legacy
// credentials.json read (never written) as a fallback.
inline const QString KEYRING_SERVICE = QStringLiteral("morrowfen-tastytrade");
// Whether a usable credential store exists; probed once, with a bounded wait,
// on first use (GUI thread; needs the application object).
bool KEYRING_AVAILABLE();
// (client secret, refresh token); empty texts where nothing is stored.
std::pair<QString, QString> load_credentials();
void save_credentials(const QString& client_secret, const QString& refresh_token);
void clear_credentials();

// Test hook: probe the store again (or force the answer).
void reprobe_keyring_for_tests(std::optional<bool> forced = std::nullopt);
// Keeps entries under another service name (empty: KEYRING_SERVICE), so the
// simulator's grant and the tests' never touch a real user's entries.
void set_keyring_service(const QString& service);

} // namespace kestrive
