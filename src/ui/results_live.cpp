#include "ui/results_live.h"

#include "base/applog.h"
#include "base/config.h"
#include "base/settings.h"
#include "base/thread_affinity.h"
#include "core/positions.h"
#include "history/history_writer.h"
#include "stream/live.h"
#include "ui/models.h"
#include "ui/theme.h"

#include <QStringBuilder>

namespace kestrive {

using namespace Qt::StringLiterals;

ResultsLive::ResultsLive(ScanResultsModel* model, QuoteStream* stream, HistoryWriter* history,
                         const nlohmann::ordered_json& settings, QObject* parent)
    : QObject(parent), m_model(model), m_history(history), m_settings(settings),
      m_feed(new LiveFeedController(stream, u"results"_s, FLUSH_MS, this))
{
    m_iv_method =
        SettingsReader(m_settings).text_or(setting::IV_METHOD, QString::fromLatin1(setting_default::IV_METHOD));
    connect(m_feed, &LiveFeedController::rowsDirty, this, &ResultsLive::refresh_result_rows);
}

void ResultsLive::start_results_live(const std::vector<ScanResult>& rows)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    // A scan that outlived shutdown must not start the stream again on a reset session.
    if (m_shut_down)
        return;
    std::size_t count = rows.size();
    if (count > std::size_t(LIVE_MAX_ROWS)) {
        log().warning(QString::number(count) + u" results exceeds the "_s + QString::number(LIVE_MAX_ROWS)
                      + u"-row live cap — rows beyond it keep their scan-time values and will sort against live "
                        "rows on quote-derived columns"_s);
        count = std::size_t(LIVE_MAX_ROWS);
    }
    SymbolRowMap symbols;
    QSet<QString> equities;
    for (std::size_t i = 0; i < count; ++i) {
        const ScanResult& row = rows[i];
        const RowKey key = QString::number(i);
        for (const QString& symbol : {row.ticker, row.front_sym, row.back_sym}) {
            if (!symbol.isEmpty())
                symbols[symbol].insert(key);
        }
        if (!row.ticker.isEmpty())
            equities.insert(row.ticker);
    }
    if (symbols.isEmpty())
        return;
    log().info(u"Streaming "_s + QString::number(count) + u" result row(s) / "_s + QString::number(symbols.size())
               + u" symbols"_s);
    m_feed->start(symbols, equities);
    // The stream announces itself only when its connection changes; a table that starts on a connection
    // that is already up would otherwise keep showing "Idle" while its cells stream.
    if (m_feed->is_connected())
        Q_EMIT streamingStarted(int(symbols.size()));
}

void ResultsLive::refresh_result_rows(const QSet<QString>& rows)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    std::vector<ScanResult> repriced;
    repriced.reserve(std::size_t(rows.size()));
    for (const QString& key : rows) {
        bool ok = false;
        const int row = key.toInt(&ok);
        const ScanResult* r = ok ? m_model->row_at(row) : nullptr;
        if (!r)
            continue;
        const auto leg_quote = [this](const QString& symbol) {
            return symbol.isEmpty() ? Quote{} : m_feed->quote(symbol);
        };
        const RepricedRow live = reprice_result_row(*r, m_feed->quote(r->ticker), leg_quote(r->front_sym),
                                                    leg_quote(r->back_sym), QStringView(m_iv_method));
        m_model->apply_live_update(row, live.price, live.f_bid, live.f_ask, live.b_bid, live.b_ask, live.ivs);
        track_result_alert(row);
        if (const ScanResult* updated = m_model->row_at(row))
            repriced.push_back(*updated);
    }
    // The store keeps at most one sample per row a minute, and only a changed figure.
    if (m_history && !repriced.empty())
        m_history->offer_live_samples(repriced);
}

void ResultsLive::reset_result_alerts()
{
    m_result_alerts.clear();
    m_model->clear_alerted();
    for (int i = 0; i < m_model->rowCount(); ++i)
        track_result_alert(i);
}

void ResultsLive::track_result_alert(int row)
{
    const std::optional<double> threshold = ff_alert_threshold(m_settings);
    const ScanResult* r = m_model->row_at(row);
    if (!threshold || !r)
        return;
    const QString key = ScanResultsModel::row_alert_key(*r);
    const bool notify = m_result_alerts.update(key, *threshold, r->fwd_factor);
    m_model->set_alerted(key, m_result_alerts.raised(key));
    if (notify) {
        FfAlertEvent alert;
        alert.side = AlertSide::Above;
        alert.ticker = r->ticker;
        alert.setup = fmt_money(r->strike) % u' ' % QString::number(r->front_dte) % u'/' % QString::number(r->back_dte)
            % u" DTE"_s;
        alert.level = *threshold;
        alert.value = r->fwd_factor;
        Q_EMIT alertRaised(alert);
    }
}

void ResultsLive::shut_down()
{
    m_feed->stop();
    m_shut_down = true;
}

} // namespace kestrive
