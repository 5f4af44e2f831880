/*
 * Sends each alert along the route that works at that moment and moves to another when the
 * notification service comes or goes. The constructor starts watching the service name and then
 * asks whether it has an owner; both results arrive in set_service, which records the state,
 * reports a new route and replays the notes held so far. notify() picks the route through path(),
 * and a failed desktop call ends in fallback(), so a refused note is shown another way.
 */
#include "ui/desktop_notifier.h"

#include "base/applog.h"
#include "ui/theme.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// Gives words for the log line in set_service, which has marked the bus as answered by then, so
// the empty Pending text is not used there.
QString path_words(NotifyPath path)
{
    switch (path) {
    case NotifyPath::Desktop: return u"desktop notifications"_s;
    case NotifyPath::Tray: return u"the system tray"_s;
    case NotifyPath::Banner: return u"a banner in the window"_s;
    case NotifyPath::Pending: break;
    }
    return {};
}

} // namespace

DesktopNotifier::DesktopNotifier(const QDBusConnection& bus, QObject* parent, std::function<bool()> tray_available)
    : QObject(parent), m_bus(bus), m_tray_available(std::move(tray_available))
{
    if (!m_tray_available)
        m_tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // With no bus the route is settled inside the constructor, before a caller can connect to
    // pathChanged; read path() after construction to learn it.
    if (!m_bus.isConnected()) {
        set_service(false);
        return;
    }
    // Registered before the question goes out, so no change between the two is missed;
    // the bus delivers the answer and the changes in the order they happened.
    m_watcher = new QDBusServiceWatcher(
        NOTIFY_SERVICE, m_bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
        this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { set_service(true); });
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { set_service(false); });

    QDBusMessage ask = QDBusMessage::createMethodCall(u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s,
                                                      u"org.freedesktop.DBus"_s, u"NameHasOwner"_s);
    ask.setArguments({NOTIFY_SERVICE});
    auto* answer = new QDBusPendingCallWatcher(m_bus.asyncCall(ask), this);
    connect(answer, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        // The watcher is the sender of the running signal, so it is deleted later and not on the
        // spot.
        call->deleteLater();
        const QDBusMessage reply = call->reply();
        // An error reply counts as no owner. The watcher stays active, so a service registered
        // afterwards still switches the route.
        const bool owned = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
            && reply.arguments().constFirst().toBool();
        if (reply.type() == QDBusMessage::ErrorMessage)
            log().warning(u"Cannot ask the session bus for desktop notifications: "_s + reply.errorMessage());
        // A change seen meanwhile is newer than this answer.
        if (!m_answered)
            set_service(owned);
    });
}

DesktopNotifier::~DesktopNotifier() = default;

NotifyPath DesktopNotifier::path() const
{
    if (!m_answered)
        return NotifyPath::Pending;
    return m_service ? NotifyPath::Desktop : fallback_path();
}

// The tray is asked at each call and not remembered, so the result follows a tray that appears
// later.
NotifyPath DesktopNotifier::fallback_path() const
{
    return m_tray_available() ? NotifyPath::Tray : NotifyPath::Banner;
}

void DesktopNotifier::set_service(bool present)
{
    // Must be set before path() is called, which otherwise keeps returning Pending.
    m_answered = true;
    m_service = present;
    const NotifyPath now = path();
    if (now != m_shown_path) {
        m_shown_path = now;
        log().info(u"Alerts are announced through "_s + path_words(now));
        Q_EMIT pathChanged(now);
    }
    // The backlog is emptied before the replay, so a nested call reached from a signal handler
    // finds nothing to send twice. Notes go out oldest first.
    auto backlog = std::exchange(m_backlog, {});
    for (const auto& [title, text] : backlog)
        notify(title, text);
}

void DesktopNotifier::notify(const QString& title, const QString& text)
{
    switch (path()) {
    case NotifyPath::Pending:
        // When full, the oldest note makes room: the 51st pushes out the first.
        if (m_backlog.size() >= std::size_t(NOTE_BACKLOG_MAX))
            m_backlog.erase(m_backlog.begin());
        m_backlog.emplace_back(title, text);
        return;
    case NotifyPath::Desktop: send_desktop(title, text); return;
    case NotifyPath::Tray:
    case NotifyPath::Banner: fallback(title, text); return;
    }
}

void DesktopNotifier::send_desktop(const QString& title, const QString& text)
{
    QDBusMessage call = QDBusMessage::createMethodCall(NOTIFY_SERVICE, NOTIFY_PATH, NOTIFY_INTERFACE, u"Notify"_s);
    // The explicit uint and int casts matter, since D-Bus matches arguments by type. 0 replaces no
    // earlier notification and -1 leaves the display time to the service.
    call.setArguments({NOTIFY_APP_NAME, uint(0), QString(), title, text, QStringList(), QVariantMap(), int(-1)});
    auto* sent = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(sent, &QDBusPendingCallWatcher::finished, this, [this, title, text](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        if (!done->isError())
            return;
        // The service went away or refused: the alert still reaches the trader.
        log().warning(u"Desktop notification failed: "_s + done->error().message());
        fallback(title, text);
    });
}

void DesktopNotifier::fallback(const QString& title, const QString& text)
{
    // Asks about the tray directly instead of using path(), which may still say Desktop after a
    // failed call.
    if (!m_tray_available()) {
        Q_EMIT bannerRequested(title, text);
        return;
    }
    // Created on first use, so no tray icon appears while desktop notifications work.
    if (!m_tray) {
        m_tray = new QSystemTrayIcon(make_icon(u"logo"_s, qcolor(T::ACCENT), 32), this);
        m_tray->setToolTip(NOTIFY_APP_NAME);
        m_tray->show();
    }
    m_tray->showMessage(title, text, QSystemTrayIcon::Information);
}

} // namespace kestrive
