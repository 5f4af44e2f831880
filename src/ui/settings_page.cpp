#include "ui/settings_page.h"

#include "base/applog.h"
#include "base/config.h"
#include "base/credentials.h"
#include "base/settings.h"
#include "broker/chain_cache.h"
#include "broker/tastytrade_api.h"
#include "session/api_session.h"
#include "ui/dialogs.h"
#include "ui/login.h"
#include "ui/theme.h"
#include "ui/window_frame.h"

#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringBuilder>
#include <QVBoxLayout>

#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

SettingsPage::SettingsPage(ApiSession* api_session, const json& settings, QWidget* parent)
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
    page.layout->addWidget(cache.widget);
    page.layout->addStretch();

    refresh_settings_summary();
}

void SettingsPage::refresh_settings_summary()
{
    if (!m_set.summary)
        return;
    m_set.summary->setText(settings_summary(m_settings));
}

void SettingsPage::clear_cache()
{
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
