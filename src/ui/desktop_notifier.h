#pragma once
// Where a raised alert goes on this desktop: the freedesktop notification
// service over D-Bus when the bus has an owner for it, else the system tray,
// else the window's own banner (bannerRequested). The bus is only ever asked
// asynchronously, so the GUI thread never waits on it, and the choice follows
// the service as it appears and disappears.
//
//     DesktopNotifier notifier(QDBusConnection::sessionBus());
//     connect(&notifier, &DesktopNotifier::bannerRequested, banner, &AlertBanner::show_alert);
//     notifier.notify(u"Forward factor alert"_s, text);
//
// GUI thread only. A note given while the first answer is still out waits for
// it (at most NOTE_BACKLOG_MAX notes), so nothing is lost and nothing goes the
// wrong way.

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

class QDBusServiceWatcher;
class QSystemTrayIcon;

namespace kestrive {

inline const QString NOTIFY_SERVICE = QStringLiteral("org.freedesktop.Notifications");
inline const QString NOTIFY_PATH = QStringLiteral("/org/freedesktop/Notifications");
inline const QString NOTIFY_INTERFACE = QStringLiteral("org.freedesktop.Notifications");
inline const QString NOTIFY_APP_NAME = QStringLiteral("Kestrive");

enum class NotifyPath { Pending, Desktop, Tray, Banner };

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr int NOTE_BACKLOG_MAX = 50;

    // `bus` may be a connection that is not connected (no session bus): the
    // tray or the banner then. `tray_available` defaults to the platform's answer.
    explicit DesktopNotifier(const QDBusConnection& bus, QObject* parent = nullptr,
                             std::function<bool()> tray_available = {});
    ~DesktopNotifier() override;

    void notify(const QString& title, const QString& text);

    // Pending until the bus has answered whether the service has an owner.
    NotifyPath path() const;

Q_SIGNALS:
    void pathChanged(kestrive::NotifyPath path);
    // The window shows the note itself (no service, no tray, or the service refused it).
    void bannerRequested(const QString& title, const QString& text);

private:
    void set_service(bool present);
    void send_desktop(const QString& title, const QString& text);
    void fallback(const QString& title, const QString& text);
    NotifyPath fallback_path() const;

    QDBusConnection m_bus;
    std::function<bool()> m_tray_available;
    QDBusServiceWatcher* m_watcher = nullptr;
    bool m_answered = false;
    bool m_service = false;
    NotifyPath m_shown_path = NotifyPath::Pending;
    std::vector<std::pair<QString, QString>> m_backlog;
    QSystemTrayIcon* m_tray = nullptr;
};

} // namespace kestrive
