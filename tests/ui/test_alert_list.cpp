// Where an alert goes and where it is kept: the notification path over a
// private dbus-daemon (with a real peer owning the notification service, with
// none, and with no bus at all), the window's banner, the Alerts list and its
// rail badge, and the sound setting.
#include "ui/alerts_page.h"
#include "ui/desktop_notifier.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/window_frame.h"

#include "base/config.h"
#include "base/settings.h"

#include "gui_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTableView>

#include <memory>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// ------------------------------------------------------------------ a private bus

// The notification service as a desktop runs it: owns the name, answers Notify
// with an id and keeps what it was sent.
class NotificationPeer : public QDBusVirtualObject {
public:
    // Each accepted Notify in arrival order. Its size also supplies the reply ids, so clearing it
    // partway through a test would hand out the same id twice.
    std::vector<QDBusMessage> calls;

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Returning false makes Qt answer the caller with a D-Bus error, so a call to some other
        // method or interface fails visibly and is not counted as an alert.
        if (message.interface() != NOTIFY_INTERFACE || message.member() != u"Notify"_s)
            return false;
        // Stored before replying, so the first caller gets id 1 and not 0. The id goes out as uint
        // because the reply must carry a D-Bus unsigned integer.
        calls.push_back(message);
        connection.send(message.createReply(QVariant::fromValue(uint(calls.size()))));
        return true;
    }
    QString introspect(const QString&) const override { return {}; }
};

// A dbus-daemon of the test's own, and named connections to it.
class PrivateBus {
public:
    // Failure is not reported here: each early return leaves m_address empty, which up() turns
    // into false so that a test can skip.
    PrivateBus()
    {
        const QString daemon = QStandardPaths::findExecutable(u"dbus-daemon"_s);
        if (daemon.isEmpty())
            return;
        // With --nofork the daemon stays the process QProcess started, so kill() in the destructor
        // reaches it. --print-address=1 writes the bus address to descriptor 1, the standard
        // output read below.
        m_daemon.start(daemon, {u"--session"_s, u"--nofork"_s, u"--nopidfile"_s, u"--print-address=1"_s});
        if (!m_daemon.waitForStarted() || !m_daemon.waitForReadyRead(10000))
            return;
        // The line arrives with its newline, which would otherwise become part of the address
        // passed to connectToBus.
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        // Qt keeps named connections in a process-wide table, so they have to be dropped by name.
        // This is done while the daemon still runs, before it is killed below.
        for (const QString& name : m_names)
            QDBusConnection::disconnectFromBus(name);
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    bool up() const { return !m_address.isEmpty(); }
    // Call only when up() is true, since the address is empty otherwise.
    QDBusConnection connect(const QString& role)
    {
        // connectToBus returns the existing connection when a name is already in use. The counter
        // is shared by every PrivateBus in the process, so a later test cannot pick up a
        // connection to an earlier daemon; names run like test-app-1, test-service-2.
        static int serial = 0;
        m_names << u"test-%1-%2"_s.arg(role).arg(++serial);
        return QDBusConnection::connectToBus(m_address, m_names.constLast());
    }

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};

// The peer on its own connection, owning the service name.
struct ServiceOnBus {
    explicit ServiceOnBus(PrivateBus& bus) : connection(bus.connect(u"service"_s)) {}
    bool start()
    {
        // The object is registered before the name is claimed: a client may call as soon as it
        // sees the owner, and the path must answer by then. If the first step fails, the name is
        // not claimed.
        return connection.registerVirtualObject(NOTIFY_PATH, &peer) && connection.registerService(NOTIFY_SERVICE);
    }
    // Gives up only the name. The object and the connection stay, so the calls already received
    // can still be checked afterwards.
    void stop() { connection.unregisterService(NOTIFY_SERVICE); }
    ~ServiceOnBus()
    {
        connection.unregisterService(NOTIFY_SERVICE);
        connection.unregisterObject(NOTIFY_PATH);
    }

    // Declared before the connection, so it is destroyed after it; the destructor body has
    // unregistered the object by then.
    NotificationPeer peer;
    QDBusConnection connection;
};

// WithoutService is a running bus on which nobody owns the notification name; None is a connection
// that was not made at all.
enum class Bus { WithService, WithoutService, None };

struct PathCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
    // digits or underscores.
    const char* name;
    Bus bus;
    NotifyPath expected;
};

class NotifierPath : public ::testing::TestWithParam<PathCase> {};

// Also the exact tooltip expected for the AAPL row built by scan_alert, where value 0.35 reads
// +35.00% and level 0.30 reads +30.00%. Change the two together.
const QString TEXT = u"AAPL $100.00 30/60 DTE: forward factor rose to +35.00% (alert above +30.00%)"_s;

} // namespace

TEST_P(NotifierPath, IsChosenByWhatTheBusOffersAndCarriesTheAlert)
{
    const PathCase& c = GetParam();
    // Declared before the service so that the service is destroyed first, while the daemon is
    // still running.
    PrivateBus bus;
    std::unique_ptr<ServiceOnBus> service;
    // A name that was not connected gives a disconnected QDBusConnection, which the None case uses
    // as it is.
    QDBusConnection connection(u"test-no-bus"_s);
    if (c.bus != Bus::None) {
        if (!bus.up())
            GTEST_SKIP() << "dbus-daemon is not installed or did not start";
        connection = bus.connect(u"app"_s);
        ASSERT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
    }
    // The service must own its name before the notifier exists. Otherwise the path could settle on
    // the banner first, and the wait below would stop at that answer.
    if (c.bus == Bus::WithService) {
        service = std::make_unique<ServiceOnBus>(bus);
        ASSERT_TRUE(service->start()) << service->connection.lastError().message().toStdString();
    }

    // No tray, as on a desktop without one: the banner is the last resort.
    DesktopNotifier notifier(connection, nullptr, [] { return false; });
    QSignalSpy banner(&notifier, &DesktopNotifier::bannerRequested);
    // The bus may answer later through the event loop, so the path is compared only once it has
    // left Pending.
    ASSERT_TRUE(test::wait_until([&] { return notifier.path() != NotifyPath::Pending; }));
    EXPECT_EQ(notifier.path(), c.expected);

    notifier.notify(ALERT_TITLE, TEXT);
    if (c.expected == NotifyPath::Desktop) {
        // The call crosses the bus to the peer's connection, so it has to be waited for. The
        // banner branch checks at once, because with the path settled the signal is emitted inside
        // notify().
        ASSERT_TRUE(test::wait_until([&] { return !service->peer.calls.empty(); }));
        const QDBusMessage& call = service->peer.calls.front();
        // Eight arguments: string, unsigned integer, three strings, a string array, a
        // string-to-variant map and an integer. A wrong integer type would still pass the value
        // checks below, but not this one.
        EXPECT_EQ(call.signature(), u"susssasa{sv}i"_s);
        const QVariantList args = call.arguments();
        ASSERT_EQ(args.size(), 8);
        EXPECT_EQ(args[0].toString(), u"Kestrive"_s);
        EXPECT_EQ(args[1].toUInt(), 0u) << "a new notification, replacing none";
        EXPECT_EQ(args[3].toString(), ALERT_TITLE);
        EXPECT_EQ(args[4].toString(), TEXT);
        EXPECT_EQ(args[7].toInt(), -1) << "the server's own expiry";
        EXPECT_EQ(banner.count(), 0);
    } else {
        ASSERT_EQ(banner.count(), 1);
        EXPECT_EQ(banner[0][0].toString(), ALERT_TITLE);
        EXPECT_EQ(banner[0][1].toString(), TEXT);
    }
}

INSTANTIATE_TEST_SUITE_P(Buses, NotifierPath,
                         ::testing::Values(PathCase{"ServiceOwned", Bus::WithService, NotifyPath::Desktop},
                                           PathCase{"NoService", Bus::WithoutService, NotifyPath::Banner},
                                           PathCase{"NoBus", Bus::None, NotifyPath::Banner}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopNotifier, FollowsTheServiceAsItAppearsAndGoesAndLosesNothingMeanwhile)
{
    PrivateBus bus;
    if (!bus.up())
        GTEST_SKIP() << "dbus-daemon is not installed or did not start";
    const QDBusConnection connection = bus.connect(u"app"_s);
    DesktopNotifier notifier(connection, nullptr, [] { return false; });
    QSignalSpy banner(&notifier, &DesktopNotifier::bannerRequested);
    // Given before the bus has answered: it waits for the answer, then takes the banner.
    notifier.notify(ALERT_TITLE, u"early"_s);
    ASSERT_TRUE(test::wait_until([&] { return banner.count() == 1; }));
    EXPECT_EQ(banner[0][1].toString(), u"early"_s);
    EXPECT_EQ(notifier.path(), NotifyPath::Banner);

    // Started after the notifier has settled on the banner, so reaching Desktop requires it to
    // notice the new owner.
    ServiceOnBus service(bus);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(test::wait_until([&] { return notifier.path() == NotifyPath::Desktop; }));
    notifier.notify(ALERT_TITLE, u"to the desktop"_s);
    ASSERT_TRUE(test::wait_until([&] { return service.peer.calls.size() == 1; }));
    EXPECT_EQ(service.peer.calls[0].arguments().value(4).toString(), u"to the desktop"_s);

    service.stop();
    ASSERT_TRUE(test::wait_until([&] { return notifier.path() == NotifyPath::Banner; }));
    notifier.notify(ALERT_TITLE, u"late"_s);
    ASSERT_EQ(banner.count(), 2);
    EXPECT_EQ(banner[1][1].toString(), u"late"_s);
    // The peer's object is still registered, so an unchanged count shows that the late alert went
    // to the banner alone and was not sent twice.
    EXPECT_EQ(service.peer.calls.size(), 1u);
}

// ------------------------------------------------------------------ the list

namespace {

FfAlertEvent scan_alert(const QString& ticker, const QDateTime& time)
{
    FfAlertEvent a;
    a.side = AlertSide::Above;
    a.ticker = ticker;
    a.setup = u"$100.00 30/60 DTE"_s;
    a.level = 0.30;
    a.value = 0.35;
    a.time = time;
    return a;
}

FfAlertEvent position_alert()
{
    FfAlertEvent a;
    a.side = AlertSide::Below;
    a.ticker = u"SPY"_s;
    a.setup = u"$450.00 2026-07-17/2026-08-21"_s;
    a.level = -0.05;
    a.value = -0.075;
    // Given in UTC so the result does not depend on the machine's zone: 14:30:05 is 10:30:05 in
    // New York, four hours behind in July.
    a.time = QDateTime(QDate(2026, 7, 1), QTime(14, 30, 5), Qt::UTC);
    return a;
}

// Reads the display text in column order, so the expected lists below must follow the model's
// columns.
QStringList row_text(const QAbstractItemModel& model, int row)
{
    QStringList cells;
    for (int c = 0; c < model.columnCount(); ++c)
        cells << model.index(row, c).data().toString();
    return cells;
}

} // namespace

TEST(AlertList, NewestFirstWithWhatCrossedItsLevelAndTheNewYorkTime)
{
    AlertsModel model;
    // Checks the model's signals and indexes on every change and aborts on a mismatch, so a row
    // added without the proper insert notifications fails here.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.add(scan_alert(u"AAPL"_s, QDateTime(QDate(2026, 12, 15), QTime(15, 0), Qt::UTC)));
    // Added second but dated five months earlier: row 0 goes to the latest arrival, not the latest
    // timestamp. The two dates also straddle daylight saving, 15:00 UTC becoming 10:00 in
    // December, so a fixed offset would fail one of them.
    model.add(position_alert());

    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.headerData(AlertsModel::TIME, Qt::Horizontal).toString(), u"Time (ET)"_s);
    EXPECT_EQ(row_text(model, 0),
              (QStringList{u"2026-07-01 10:30:05"_s, u"Position"_s, u"SPY"_s, u"$450.00 2026-07-17/2026-08-21"_s,
                           u"below -5.00%"_s, u"-7.50%"_s}));
    EXPECT_EQ(row_text(model, 1),
              (QStringList{u"2026-12-15 10:00:00"_s, u"Scan row"_s, u"AAPL"_s, u"$100.00 30/60 DTE"_s,
                           u"above +30.00%"_s, u"+35.00%"_s}));
    EXPECT_EQ(model.index(0, AlertsModel::TIME).data(Qt::ToolTipRole).toString(), u"2026-07-01 10:30:05 EDT"_s);
    EXPECT_EQ(model.index(1, AlertsModel::TICKER).data(Qt::ToolTipRole).toString(), TEXT);
}

TEST(AlertList, KeepsTheLatestOnes)
{
    AlertsModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const QDateTime t0(QDate(2026, 12, 15), QTime(15, 0), Qt::UTC);
    // One more than the list holds, numbered from 1, so exactly T1 is dropped and T2 becomes the
    // last entry.
    for (int i = 1; i <= ALERT_LIST_MAX + 1; ++i)
        model.add(scan_alert(u"T%1"_s.arg(i), t0.addSecs(i)));
    ASSERT_EQ(model.rowCount(), ALERT_LIST_MAX);
    EXPECT_EQ(model.entries().front().ticker, u"T%1"_s.arg(ALERT_LIST_MAX + 1));
    EXPECT_EQ(model.entries().back().ticker, u"T2"_s) << "the oldest went";
}

namespace {

class AlertWindowTest : public test::WindowTest {
protected:
    // Set before the window is shown. With a disconnected bus the alerts cannot pop up on the
    // desktop of whoever runs the tests.
    void before_show(MainWindow& w) override { w.use_notification_bus(QDBusConnection(u"test-no-bus"_s)); }
};

} // namespace

TEST_F(AlertWindowTest, RailBadgeCountsAlertsNotYetSeenAndTheListClears)
{
    MainWindow& w = window();
    NavRail* rail = w.rail();
    QAbstractButton* alerts = rail->button(MainWindow::ALERTS);
    ASSERT_NE(alerts, nullptr);
    EXPECT_EQ(alerts->text(), u"  Alerts"_s);
    EXPECT_GT(alerts->y(), rail->button(MainWindow::LOGS)->y()) << "below the four pages";
    AlertsPage* page = w.alerts_page();
    // The page is not the current one in the stack, so isVisible() would be false whatever its
    // state; isVisibleTo() asks only about the label within the page.
    EXPECT_TRUE(page->empty_label()->isVisibleTo(page));
    EXPECT_FALSE(page->clear_button()->isEnabled());
    QLabel* badge = rail->badge(MainWindow::ALERTS);
    EXPECT_FALSE(badge->isVisible());

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // All three carry the same time, so NVDA in front below can only come from the order of
    // arrival.
    for (const QString& t : {u"AAPL"_s, u"MSFT"_s, u"NVDA"_s})
        w.notify_alert(scan_alert(t, now));
    EXPECT_TRUE(badge->isVisible());
    EXPECT_EQ(badge->text(), u"3"_s);
    EXPECT_EQ(page->model()->entries().front().ticker, u"NVDA"_s);
    EXPECT_TRUE(page->table()->isVisibleTo(page));
    ASSERT_TRUE(w.grab().save(test::screenshot_path(u"alerts_rail_badge.png"_s)));

    alerts->click();
    EXPECT_EQ(w.stack()->currentWidget(), page);
    ASSERT_TRUE(w.grab().save(test::screenshot_path(u"alerts_page.png"_s)));
    EXPECT_FALSE(badge->isVisible()) << "viewing the list sees them";
    w.notify_alert(scan_alert(u"AMD"_s, now));
    EXPECT_FALSE(badge->isVisible()) << "one raised while the list is shown is seen";

    rail->button(MainWindow::SCANNER)->click();
    w.notify_alert(position_alert());
    // The count restarted when the list was viewed: only the alert raised after leaving it is
    // unseen, while the model holds 3 + 1 + 1 = 5.
    EXPECT_EQ(badge->text(), u"1"_s);
    EXPECT_EQ(page->model()->rowCount(), 5);

    page->clear_button()->click();
    EXPECT_EQ(page->model()->rowCount(), 0);
    EXPECT_FALSE(badge->isVisible());
    EXPECT_TRUE(page->empty_label()->isVisibleTo(page));
}

TEST_F(AlertWindowTest, WithoutDesktopNotificationsOrATrayABannerShowsTheLatestAlert)
{
    MainWindow& w = window();
    AlertBanner* banner = w.alert_banner();
    // Until the path settles, an alert is held back and the banner would not be showing yet when
    // checked.
    ASSERT_TRUE(test::wait_until([&] { return w.notifier()->path() == NotifyPath::Banner; }));
    EXPECT_FALSE(banner->isVisible());

    w.notify_alert(scan_alert(u"AAPL"_s, QDateTime::currentDateTimeUtc()));
    // The second alert replaces the first in the same banner, so the text checked below is the
    // position's.
    w.notify_alert(position_alert());
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->title_label()->text(), ALERT_TITLE);
    EXPECT_EQ(banner->text_label()->text(), position_alert().text());
    EXPECT_EQ(banner->timer().interval(), ALERT_BANNER_MS);
    EXPECT_TRUE(banner->timer().isActive()) << "it goes by itself";
    ASSERT_TRUE(w.grab().save(test::screenshot_path(u"alerts_banner.png"_s)));

    banner->view_button()->click();
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(w.stack()->currentIndex(), int(MainWindow::ALERTS));

    w.notify_alert(scan_alert(u"MSFT"_s, QDateTime::currentDateTimeUtc()));
    EXPECT_TRUE(banner->isVisible());
    banner->dismiss_button()->click();
    EXPECT_FALSE(banner->isVisible());
    // Dismissing stops the countdown too; left running, it could cut short the next alert's
    // banner.
    EXPECT_FALSE(banner->timer().isActive());
}

// ------------------------------------------------------------------ sound

class AlertSoundTest : public test::GuiTest {};

TEST_F(AlertSoundTest, OffByDefaultAndKeptInTheSettingsFile)
{
    nlohmann::ordered_json s = DEFAULT_SETTINGS();
    EXPECT_FALSE(alert_sound(s));
    FiltersDialog off(s);
    EXPECT_FALSE(off.alert_sound_check()->isChecked());
    off.alert_sound_check()->setChecked(true);
    off.save_button()->click();
    ASSERT_EQ(off.result(), QDialog::Accepted);
    EXPECT_EQ(load_settings()[setting::ALERT_SOUND], true);
    EXPECT_TRUE(alert_sound(load_settings()));

    FiltersDialog again(load_settings());
    EXPECT_TRUE(again.alert_sound_check()->isChecked());
    again.alert_sound_check()->setChecked(false);
    again.save_button()->click();
    // Switching the sound off removes the key instead of storing false, so a missing key and the
    // default mean the same.
    EXPECT_FALSE(load_settings().contains(setting::ALERT_SOUND));
    EXPECT_FALSE(alert_sound(load_settings()));
}
