// The Settings page (session, scan parameters, caches) and the Logs page (the
// application log as it is written).
#include "ui/main_window.h"

#include "base/applog.h"
#include "base/config.h"
#include "base/credentials.h"
#include "broker/chain_cache.h"
#include "broker/tastytrade_api.h"
#include "session/api_session.h"
#include "ui/dialogs.h"
#include "ui/login.h"
#include "ui/theme.h"

#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// Holds the one opener the whole program shares. It is handed out by reference, so
// set_file_opener_hook() can assign through it and open_with_desktop() sees the change on its next
// call.
FileOpener& file_opener()
{
    static FileOpener opener;
    return opener;
}

// An installed hook replaces the desktop service entirely: its result is returned as is, and a
// false from it does not lead to a second try through QDesktopServices.
bool open_with_desktop(const QString& path)
{
    if (const FileOpener& hook = file_opener())
        return hook(path);
    // fromLocalFile() builds a proper file URL; parsing the bare path as a URL would take a
    // Windows drive letter for the scheme.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// A setting as the user would write it: whole numbers without a fraction.
QString setting_text(const json& settings, const char* key, const QString& missing)
{
    // find() is used because operator[] on a const json object requires the key to exist. A key
    // stored as null counts as absent, so both cases give the caller's fallback text.
    const auto it = settings.find(key);
    if (it == settings.end() || it->is_null())
        return missing;
    // Strings are taken out directly, since dump() would put JSON quotes around them.
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    if (it->is_number()) {
        const double v = it->get<double>();
        // The finite and size checks keep the qint64 cast defined, and below 1e15 a double still
        // holds whole numbers exactly. So 21.0 becomes "21", while 0.5 goes on to the general
        // format, which keeps six significant digits.
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
            return QString::number(qint64(v));
        return QString::number(v);
    }
    return QString::fromStdString(it->dump());
}

// Numbers get two decimals, so 5 becomes "5.00". Anything else goes through setting_text(), which
// leaves a stored string unchanged and gives "0.00" for a missing or null value.
QString money_setting(const json& settings, const char* key)
{
    const auto it = settings.find(key);
    if (it != settings.end() && it->is_number())
        return QString::number(it->get<double>(), 'f', 2);
    return setting_text(settings, key, u"0.00"_s);
}

} // namespace

void set_file_opener_hook(FileOpener opener)
{
    file_opener() = std::move(opener);
}

// Returns the frame with its layout so the caller can append controls below the text. The caption
// must stay item 0 and the description item 1, because _build_settings_view() looks the
// description up by index. The frame has no parent until the caller adds it to a page layout.
SettingsCard MainWindow::_settings_card(const QString& heading, const QString& description)
{
    auto* card = new QFrame;
    card->setObjectName(u"Card"_s);
    shadow(card, 24, 4, 80);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(8);
    layout->addWidget(section_caption(heading));
    auto* text = new QLabel(description);
    text->setWordWrap(true);
    text->setStyleSheet(u"color: %1;"_s.arg(T::TEXT_DIM));
    layout->addWidget(text);
    return {card, layout};
}

void MainWindow::_build_settings_view(const ViewPage& page)
{
    const QString stored = KEYRING_AVAILABLE()
        ? u"Credentials are stored in the OS keyring."_s
        : u"No OS credential store is available, so credentials are not saved between runs."_s;
    const SettingsCard session =
        _settings_card(u"SESSION"_s,
                       u"Signed in to "_s + broker_target_label(api_base_url(), marked_as_simulator())
                           + u" with a read-only OAuth grant. "_s + stored);
    // Item 1 is the description label made by _settings_card(); keeping the pointer lets the
    // session text be changed after the page is built.
    m_set.session_text = qobject_cast<QLabel*>(session.layout->itemAt(1)->widget());
    m_set.sign_out = new QPushButton(u"Sign out"_s);
    m_set.sign_out->setProperty("variant", u"danger"_s);
    session.layout->addWidget(m_set.sign_out, 0, Qt::AlignLeft);
    connect(m_set.sign_out, &QPushButton::clicked, this, &MainWindow::_sign_out);
    page.layout->addWidget(session.widget);

    const SettingsCard scan = _settings_card(
        u"SCAN PARAMETERS"_s,
        u"Target DTEs, IV method, price/market-cap floors and the earnings/dividend exclusions used by the scanner."_s);
    m_set.summary = new QLabel;
    m_set.summary->setProperty("role", u"hint"_s);
    m_set.summary->setWordWrap(true);
    scan.layout->addWidget(m_set.summary);
    // The doubled ampersand shows as a single one; alone it would mark a keyboard shortcut.
    m_set.open_filters = new QPushButton(u"Open filters && scan settings"_s);
    scan.layout->addWidget(m_set.open_filters, 0, Qt::AlignLeft);
    connect(m_set.open_filters, &QPushButton::clicked, this, &MainWindow::_open_filters);
    page.layout->addWidget(scan.widget);

    const SettingsCard cache =
        _settings_card(u"TICKER DATA CACHE"_s,
                       u"Earnings, market cap and ex-dividend dates from Tastytrade market metrics are cached on "
                       "disk. Clearing forces a full refetch on the next scan."_s);
    m_set.clear_cache = new QPushButton(u"Clear ticker cache"_s);
    cache.layout->addWidget(m_set.clear_cache, 0, Qt::AlignLeft);
    connect(m_set.clear_cache, &QPushButton::clicked, this, &MainWindow::_clear_cache);
    page.layout->addWidget(cache.widget);
    // The stretch takes up the spare height, which keeps the cards together at the top.
    page.layout->addStretch();

    _refresh_settings_summary();
}

void MainWindow::_refresh_settings_summary()
{
    // Without the label there is nothing to update, so a call made while it is null does nothing.
    if (!m_set.summary)
        return;
    const QString dot = u"  ·  "_s;
    // The fallbacks are for display and are not written back to m_settings. With no settings
    // stored, the line reads Front 21±0 DTE, Back 45±0 DTE, Midpoint, min $0.00, cache TTL 7d,
    // with dots between the parts.
    m_set.summary->setText(u"Front "_s % setting_text(m_settings, "front_dte", u"21"_s) % u"±"_s
                           % setting_text(m_settings, "front_dte_flex", u"0"_s) % u" DTE"_s % dot % u"Back "_s
                           % setting_text(m_settings, "back_dte", u"45"_s) % u"±"_s
                           % setting_text(m_settings, "back_dte_flex", u"0"_s) % u" DTE"_s % dot
                           % setting_text(m_settings, "iv_method", u"Midpoint"_s) % dot % u"min $"_s
                           % money_setting(m_settings, "min_price") % dot % u"cache TTL "_s
                           % setting_text(m_settings, "ticker_info_ttl_days", u"7"_s) % u"d"_s);
}

void MainWindow::_clear_cache()
{
    // The count comes solely from the API object's own chains. When peek() returns null it stays
    // 0, and the two clears below still run.
    int n_chains = 0;
    if (const std::shared_ptr<TastytradeAPI> api = m_session->peek())
        n_chains = api->chains().clear();
    clear_ticker_cache();
    clear_chain_cache();
    log().info(u"Caches cleared: ticker info + %1 option chain(s) (memory and disk)"_s.arg(n_chains));
    show_message(this, QMessageBox::Information, u"Cache cleared"_s,
                 u"Ticker info cache cleared, along with %1 cached option chain(s). The next scan will refetch "
                 "earnings, dividends, market caps and chains for all tickers."_s.arg(n_chains));
}

void MainWindow::_build_logs_view(const ViewPage& page)
{
    m_set.clear_log = new QPushButton(u"Clear"_s);
    m_set.open_log = new QPushButton(u"Open log file"_s);
    page.header->actions->addWidget(m_set.clear_log);
    page.header->actions->addWidget(m_set.open_log);

    m_set.log_view = new QPlainTextEdit;
    m_set.log_view->setReadOnly(true);
    // A long run with verbose feed logging must not grow without limit.
    m_set.log_view->setMaximumBlockCount(MAX_LOG_LINES);
    // The order of the arg() calls matters: the first fills %1 to %3 in one pass, then each later
    // call fills the lowest marker left, so the radius lands in %4 and the font in %5.
    m_set.log_view->setStyleSheet(
        u"QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; padding: 12px; "
        "font-family: %5; font-size: 12px; }"_s.arg(QString(T::SURFACE), QString(T::TEXT_DIM), QString(T::BORDER_SOFT))
            .arg(T::RADIUS)
            .arg(T::MONO));
    page.layout->addWidget(m_set.log_view, 1);

    // Clear empties just the on-screen text; the log file is not touched.
    connect(m_set.clear_log, &QPushButton::clicked, m_set.log_view, &QPlainTextEdit::clear);
    connect(m_set.open_log, &QPushButton::clicked, this, &MainWindow::_open_log_file);
}

// Needs _build_logs_view() to have run, as log_view is used without a check, and must be called on
// the GUI thread like other widget code. The text is added as plain text, so markup in a message
// shows literally. Once the line limit is reached, the oldest lines drop off the top.
void MainWindow::_append_log(const QString& tag, const QString& message)
{
    m_set.log_view->appendPlainText(u"["_s % tag % u"] "_s % message);
}

void MainWindow::_open_log_file()
{
    const QString path = LOG_PATH();
    // If opening fails, the user is shown the path instead and can still find the file by hand.
    if (!open_with_desktop(path))
        show_message(this, QMessageBox::Information, u"Log File"_s, u"Log location:\n"_s + path);
}

} // namespace kestrive
