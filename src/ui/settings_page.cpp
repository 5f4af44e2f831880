/*
 * Builds the Settings page as four cards (session, scan parameters, risk fields, caches) and
 * carries out the actions on the last two itself. Signing out and opening the filters leave as
 * signals. The constructor creates the widgets into m_set, wires them, then fills them from
 * m_settings, a reference that must outlive the page. Risk values make a round trip:
 * refresh_risk_fields turns stored numbers into text, and save_risk_settings parses that text,
 * checks all three fields, writes them together, saves, and refreshes the fields again.
 */
#include "ui/settings_page.h"

#include "base/applog.h"
#include "base/config.h"
#include "base/credentials.h"
#include "base/settings.h"
#include "broker/chain_cache.h"
#include "broker/tastytrade_api.h"
#include "core/pricing.h"
#include "session/api_session.h"
#include "ui/dialogs.h"
#include "ui/login.h"
#include "ui/theme.h"
#include "ui/window_frame.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStringBuilder>
#include <QVBoxLayout>

#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// A number as the trader would type it: blanks, thousands commas and a
// leading "$" or trailing "%" allowed; none for anything else.
std::optional<double> typed_number(QString text)
{
    // For example " $25,000 " becomes "25,000" once the blanks and the sign are gone, then
    // "25000", which gives 25000.
    text = text.trimmed();
    if (text.startsWith(u'$'))
        text.remove(0, 1);
    if (text.endsWith(u'%'))
        text.chop(1);
    text.remove(u',');
    // Trims again for a blank that stood between the number and its sign, as in "$ 500" or "2 %".
    text = text.trimmed();
    bool ok = false;
    const double v = text.toDouble(&ok);
    return ok && std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// As short as the value allows: 25000, 1.5, 2.25.
QString number_text(double v)
{
    // Four decimals are the most that is kept: 1.5 starts as "1.5000" and loses three zeros. For
    // 25000 the loop stops at the point, leaving "25000.", so the zeros of the whole part survive
    // and the point is cut afterwards.
    QString text = fmt_fixed(v, 4);
    while (text.endsWith(u'0'))
        text.chop(1);
    if (text.endsWith(u'.'))
        text.chop(1);
    return text;
}

// Both limits are also spelled out in the refusal texts of save_risk_settings, so a change here
// needs the same change there.
constexpr double ACCOUNT_SIZE_MAX = 1e12;
constexpr int EXIT_DAYS_MAX = 30;

} // namespace

// The order on screen is that of the page.layout->addWidget calls, not of the code: the cache card
// is built before the risk card but placed after it.
SettingsPage::SettingsPage(ApiSession* api_session, json& settings, QWidget* parent)
    : QWidget(parent), m_session(api_session), m_settings(settings)
{
    const ViewPage page = page_layout(this, u"Settings"_s, u"Session, scan parameters and cached data"_s);
    m_header = page.header;
    const QString stored = KEYRING_AVAILABLE()
        ? u"Credentials are stored in the OS keyring."_s
        : u"No OS credential store is available, so credentials are not saved between runs."_s;
    const SettingsCard session =
        settings_card(u"SESSION"_s,
                      u"Signed in to "_s + broker_target_label(api_base_url(), marked_as_simulator())
                          + u" with a read-only OAuth grant. "_s + stored);
    // Takes the second item of the card's layout to be its text label. This ties the page to the
    // order in which settings_card fills the card; if another kind of widget stood there, the cast
    // would give null.
    m_set.session_text = qobject_cast<QLabel*>(session.layout->itemAt(1)->widget());
    m_set.sign_out = new QPushButton(u"Sign out"_s);
    m_set.sign_out->setProperty("variant", u"danger"_s);
    session.layout->addWidget(m_set.sign_out, 0, Qt::AlignLeft);
    connect(m_set.sign_out, &QPushButton::clicked, this, &SettingsPage::signOutClicked);
    page.layout->addWidget(session.widget);

    const SettingsCard scan = settings_card(
        u"SCAN PARAMETERS"_s,
        u"Target DTEs, IV method, price/market-cap floors and the earnings/dividend exclusions used by the scanner."_s);
    m_set.summary = new QLabel;
    m_set.summary->setProperty("role", u"hint"_s);
    m_set.summary->setWordWrap(true);
    scan.layout->addWidget(m_set.summary);
    // The doubled ampersand shows as a single one; a lone "&" would mark a keyboard shortcut.
    m_set.open_filters = new QPushButton(u"Open filters && scan settings"_s);
    scan.layout->addWidget(m_set.open_filters, 0, Qt::AlignLeft);
    connect(m_set.open_filters, &QPushButton::clicked, this, &SettingsPage::filtersRequested);
    page.layout->addWidget(scan.widget);

    const SettingsCard cache =
        settings_card(u"TICKER DATA CACHE"_s,
                      u"Earnings, market cap and ex-dividend dates from Tastytrade market metrics are cached on "
                      "disk. Clearing forces a full refetch on the next scan."_s);
    m_set.clear_cache = new QPushButton(u"Clear ticker cache"_s);
    cache.layout->addWidget(m_set.clear_cache, 0, Qt::AlignLeft);
    connect(m_set.clear_cache, &QPushButton::clicked, this, &SettingsPage::clear_cache);

    const SettingsCard risk = settings_card(
        u"RISK & EXITS"_s,
        u"Sizes a calendar from the account and the share of it one trade may risk (its debit is its most loss), "
        "and dates the exit a number of trading days before the front expiration."_s);
    // One row of fields, captions above, so the page still fits a 700 px window.
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    // Adds one captioned edit to the row and returns it for m_set. The widgets have no parent yet;
    // they get one when the row joins the card's layout below. Screen readers get the caption in
    // its normal case, not the capitals of the label.
    const auto field = [row](const QString& caption, const QString& tip) {
        auto* box = new QVBoxLayout;
        box->setSpacing(3);
        auto* label = new QLabel(caption.toUpper());
        label->setProperty("role", u"hint"_s);
        box->addWidget(label);
        auto* edit = new QLineEdit;
        edit->setFixedWidth(140);
        edit->setToolTip(tip);
        edit->setAccessibleName(caption);
        box->addWidget(edit);
        row->addLayout(box);
        return edit;
    };
    m_set.account_size = field(u"Account size ($)"_s, u"Dollars in the account; 0 turns position sizing off"_s);
    m_set.risk_per_trade =
        field(u"Risk per trade (%)"_s, u"The share of the account one calendar may lose (default 2)"_s);
    m_set.exit_days = field(u"Exit days before front"_s,
                            u"Trading days before the front expiration to close by; 1 is the last trading day "
                            "before it (default 1)"_s);
    m_set.save_risk = new QPushButton(u"Save risk settings"_s);
    row->addWidget(m_set.save_risk, 0, Qt::AlignBottom);
    row->addStretch();
    risk.layout->addLayout(row);
    m_set.risk_message = new QLabel;
    m_set.risk_message->setObjectName(u"RiskSettingsMessage"_s);
    m_set.risk_message->setWordWrap(true);
    m_set.risk_message->hide();
    risk.layout->addWidget(m_set.risk_message);
    connect(m_set.save_risk, &QPushButton::clicked, this, &SettingsPage::save_risk_settings);
    // Enter in any of the three fields saves all three, just as the button does.
    for (QLineEdit* edit : {m_set.account_size, m_set.risk_per_trade, m_set.exit_days})
        connect(edit, &QLineEdit::returnPressed, this, &SettingsPage::save_risk_settings);

    page.layout->addWidget(risk.widget);
    page.layout->addWidget(cache.widget);
    page.layout->addStretch();

    // Filling comes last because refresh_risk_fields uses the three edits without a null check.
    refresh_settings_summary();
    refresh_risk_fields();
}

void SettingsPage::refresh_risk_fields()
{
    m_set.account_size->setText(number_text(account_size(m_settings)));
    m_set.risk_per_trade->setText(number_text(risk_per_trade_pct(m_settings)));
    m_set.exit_days->setText(QString::number(exit_days_before_front(m_settings)));
}

// Returns true when the values were accepted and stored in m_settings. The button and the Enter
// key ignore the result; it serves direct callers.
bool SettingsPage::save_risk_settings()
{
    const std::optional<double> account = typed_number(m_set.account_size->text());
    const std::optional<double> pct = typed_number(m_set.risk_per_trade->text());
    const std::optional<double> days = typed_number(m_set.exit_days->text());
    QStringList problems;
    QLineEdit* first_bad = nullptr;
    // Collects every problem so that one message lists them all, but remembers the first field,
    // which gets the focus.
    const auto refuse = [&](QLineEdit* edit, const QString& why) {
        problems << why;
        if (!first_bad)
            first_bad = edit;
    };
    // The empty optional is tested first, since reading its value would be undefined.
    if (!account || *account < 0.0 || *account > ACCOUNT_SIZE_MAX)
        refuse(m_set.account_size, u"Account size must be a dollar amount from 0 (sizing off) to 1,000,000,000,000."_s);
    if (!pct || *pct <= 0.0 || *pct > 100.0)
        refuse(m_set.risk_per_trade, u"Risk per trade must be a percentage above 0 and at most 100."_s);
    // Comparing with the truncated value turns away fractions: 1.5 differs from 1 and is refused,
    // while "2.0" passes as 2. It also makes the int conversions below exact.
    if (!days || *days != std::trunc(*days) || *days < 0 || *days > EXIT_DAYS_MAX)
        refuse(m_set.exit_days, u"Exit days must be a whole number of trading days from 0 to 30."_s);
    m_set.risk_message->show();
    if (!problems.isEmpty()) {
        // The typed text stays for the trader to correct; nothing is saved.
        m_set.risk_message->setText(u"Not saved. "_s + problems.join(u' '));
        // The stylesheet colours the label by its "tone" property. Qt does not restyle a widget
        // when a dynamic property changes, so repolish has to follow.
        m_set.risk_message->setProperty("tone", u"negative"_s);
        repolish(m_set.risk_message);
        first_bad->setFocus(Qt::OtherFocusReason);
        first_bad->selectAll();
        return false;
    }
    // Reached with all three values valid, so the settings can't end up holding a mix of new and
    // refused values.
    m_settings[setting::ACCOUNT_SIZE] = *account;
    m_settings[setting::RISK_PER_TRADE_PCT] = *pct;
    m_settings[setting::EXIT_DAYS_BEFORE_FRONT] = int(*days);
    // A failed write is logged by save_settings; the values still apply in memory.
    save_settings(m_settings);
    log().info(u"Risk settings saved: account size "_s + fmt_money_grouped(*account) + u", risk per trade "_s
               + number_text(*pct) + u"%, exit "_s + QString::number(int(*days))
               + u" trading day(s) before the front expiration"_s);
    // Rewrites the typed text in the page's own form, so "$25,000" turns into "25000".
    refresh_risk_fields();
    m_set.risk_message->setText(u"Saved."_s);
    m_set.risk_message->setProperty("tone", u"positive"_s);
    repolish(m_set.risk_message);
    // Sent after each accepted save, even if the values equal the old ones, and after m_settings
    // is updated, so receivers can read the new values from there.
    Q_EMIT riskSettingsSaved();
    return true;
}

void SettingsPage::refresh_settings_summary()
{
    // The label is null until the constructor has made it.
    if (!m_set.summary)
        return;
    m_set.summary->setText(settings_summary(m_settings));
}

void SettingsPage::clear_cache()
{
    // Stays 0 when the session has no API object to hand out. The ticker and chain caches below
    // are cleared in either case.
    int n_chains = 0;
    if (const std::shared_ptr<TastytradeAPI> api = m_session->peek())
        n_chains = api->chains().clear();
    clear_ticker_cache();
    clear_chain_cache();
    log().info(u"Caches cleared: ticker info + %1 option chain(s) (memory and disk)"_s.arg(n_chains));
    show_message(window(), QMessageBox::Information, u"Cache cleared"_s,
                 u"Ticker info cache cleared, along with %1 cached option chain(s). The next scan will refetch "
                 "earnings, dividends, market caps and chains for all tickers."_s.arg(n_chains));
}

} // namespace kestrive
