/*
 * Keeps the rows of a finished scan up to date from streamed quotes. Starting maps each symbol to
 * the rows that use it and hands the map to the feed; the feed reports touched rows back, which
 * are then repriced, written to the model, checked against the alert threshold and offered to the
 * history. A row's key is its index in the list given at the start, so the model has to hold the
 * same rows in the same order. Quotes often arrive one side at a time, so a missing side falls
 * back to the value already held. Public entry points that touch the stream or the rows assert
 * that they run on the owner thread.
 */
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

namespace {

// A side that has not been quoted keeps its held value: with 1.20 held and a quote carrying just
// an ask, the bid stays 1.20. Presence is tested, not size, so a quoted bid of 0 replaces the held
// one.
double live_bid(const Quote& quote, double held)
{
    return quote.has("bid") ? quote.bid : held;
}

double live_ask(const Quote& quote, double held)
{
    return quote.has("ask") ? quote.ask : held;
}

} // namespace

// Works on a copy of the side, so fields not repriced here carry over. With 1.20 and 1.30 held and
// a new bid of 1.25, the solver sees 1.25 and 1.30.
CalendarSide reprice_side(const CalendarSide& side, double price, int front_dte, int back_dte, const Quote& front,
                          const Quote& back, QStringView iv_method)
{
    CalendarSide out = side;
    out.f_bid = live_bid(front, side.f_bid);
    out.f_ask = live_ask(front, side.f_ask);
    out.b_bid = live_bid(back, side.b_bid);
    out.b_ask = live_ask(back, side.b_ask);
    const auto ivs = solve_calendar(price, side.strike, front_dte, back_dte, out.f_bid, out.f_ask, out.b_bid, out.b_ask,
                                    iv_method, side.put ? OptionRight::Put : OptionRight::Call);
    // When no solution is found, the volatilities and debit stay at their last values while the
    // four quotes are already the new ones.
    if (ivs) {
        out.front_iv = ivs->front_iv;
        out.back_iv = ivs->back_iv;
        out.debit = ivs->debit;
    }
    return out;
}

namespace {

// The symbols a row streams: its underlying, its two legs and a double's four side legs.
QStringList row_symbols(const ScanResult& row)
{
    // The list may hold blanks and repeats. start_results_live skips the blanks, and its sets
    // merge the repeats.
    QStringList out{row.ticker, row.front_sym, row.back_sym};
    if (row.structure == Structure::Double) {
        for (const std::optional<CalendarSide>* side : {&row.call_side, &row.put_side}) {
            if (*side)
                out << (*side)->front_sym << (*side)->back_sym;
        }
    }
    return out;
}

// A put row's quotes and figures from its latest quotes; the call rows' twin.
RepricedRow reprice_put_row(const ScanResult& row, const Quote& underlying, const Quote& front, const Quote& back,
                            QStringView iv_method)
{
    RepricedRow out;
    const double live_price = underlying.price();
    // Until the underlying has a price above zero, the row's own price is used, so option quotes
    // that arrive first can still be solved.
    out.price = live_price > 0.0 ? live_price : row.price;
    out.f_bid = live_bid(front, row.f_bid);
    out.f_ask = live_ask(front, row.f_ask);
    out.b_bid = live_bid(back, row.b_bid);
    out.b_ask = live_ask(back, row.b_ask);
    out.ivs = solve_calendar(out.price, row.strike, row.front_dte, row.back_dte, out.f_bid, out.f_ask, out.b_bid,
                             out.b_ask, iv_method, OptionRight::Put);
    return out;
}

} // namespace

ResultsLive::ResultsLive(ScanResultsModel* model, QuoteStream* stream, HistoryWriter* history,
                         const nlohmann::ordered_json& settings, QObject* parent)
    : QObject(parent), m_model(model), m_history(history), m_settings(settings),
      m_feed(new LiveFeedController(stream, u"results"_s, FLUSH_MS, this))
{
    // The volatility method is read once, at construction. The alert threshold, by contrast, is
    // read from the settings on each check.
    m_iv_method =
        SettingsReader(m_settings).text_or(setting::IV_METHOD, QString::fromLatin1(setting_default::IV_METHOD));
    connect(m_feed, &LiveFeedController::rowsDirty, this, &ResultsLive::refresh_result_rows);
}

// Replaces what is streamed with the symbols of these rows, up to the live cap. If no row has a
// symbol, the feed is not started.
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
    m_option_legs.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const ScanResult& row = rows[i];
        // refresh_result_rows turns this text back into a row number. Rows beyond the cap get no
        // key, so the feed never marks them for repricing.
        const RowKey key = QString::number(i);
        for (const QString& symbol : row_symbols(row)) {
            if (!symbol.isEmpty())
                symbols[symbol].insert(key);
        }
        if (!row.ticker.isEmpty())
            equities.insert(row.ticker);
        // Holds the row's two main legs and not the side legs of a double, since open interest is
        // written back for those two alone.
        for (const QString& leg : {row.front_sym, row.back_sym}) {
            if (!leg.isEmpty())
                m_option_legs.insert(leg);
        }
    }
    m_symbols = symbols;
    if (symbols.isEmpty())
        return;
    log().info(u"Streaming "_s + QString::number(count) + u" result row(s) / "_s + QString::number(symbols.size())
               + u" symbols"_s);
    m_feed->start(symbols, equities, m_open_interest_wanted ? m_option_legs : QSet<QString>{});
    // The stream announces itself only when its connection changes; a table that starts on a connection
    // that is already up would otherwise keep showing "Idle" while its cells stream.
    if (m_feed->is_connected())
        Q_EMIT streamingStarted(int(symbols.size()));
}

// The wish is stored even while the feed is idle, and the next start picks it up. On an active
// feed just the summary symbols change, so the quotes need no restart.
void ResultsLive::set_open_interest_wanted(bool wanted)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    if (wanted == m_open_interest_wanted)
        return;
    m_open_interest_wanted = wanted;
    if (m_feed->is_active())
        m_feed->set_summary_symbols(wanted ? m_option_legs : QSet<QString>{});
}

void ResultsLive::refresh_result_rows(const QSet<QString>& rows)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    std::vector<ScanResult> repriced;
    repriced.reserve(std::size_t(rows.size()));
    for (const QString& key : rows) {
        bool ok = false;
        const int row = key.toInt(&ok);
        // A key that is not a number, or a row the model no longer has, is skipped; a late batch
        // from an earlier table can bring such keys.
        const ScanResult* r = ok ? m_model->row_at(row) : nullptr;
        if (!r)
            continue;
        const auto leg_quote = [this](const QString& symbol) {
            return symbol.isEmpty() ? Quote{} : m_feed->quote(symbol);
        };
        const Quote front = leg_quote(r->front_sym);
        const Quote back = leg_quote(r->back_sym);
        // Written before the update below, which signals the whole row changed.
        if (ScanResult* record = m_model->row_at(row)) {
            // Open interest is written only when the quote carries it, so a quote without it does
            // not wipe the known figure.
            if (front.open_interest)
                record->front_oi = front.open_interest;
            if (back.open_interest)
                record->back_oi = back.open_interest;
        }
        const Quote underlying = m_feed->quote(r->ticker);
        const RepricedRow live = r->structure == Structure::Put
            ? reprice_put_row(*r, underlying, front, back, QStringView(m_iv_method))
            : reprice_result_row(*r, underlying, front, back, QStringView(m_iv_method));
        std::optional<std::pair<CalendarSide, CalendarSide>> sides;
        // Both sides are repriced at the same underlying price as the row itself. If either side
        // is missing, sides stays empty and the model gets the row's main figures alone.
        if (r->structure == Structure::Double && r->call_side && r->put_side) {
            const auto side = [&](const CalendarSide& s) {
                return reprice_side(s, live.price, r->front_dte, r->back_dte, leg_quote(s.front_sym),
                                    leg_quote(s.back_sym), QStringView(m_iv_method));
            };
            sides.emplace(side(*r->call_side), side(*r->put_side));
        }
        m_model->apply_live_update(row, live.price, live.f_bid, live.f_ask, live.b_bid, live.b_ask, live.ivs, sides);
        track_result_alert(row);
        // Read again after the update, so that the history is offered the new figures and not
        // those from before it.
        if (const ScanResult* updated = m_model->row_at(row))
            repriced.push_back(*updated);
    }
    // The store keeps at most one sample per row a minute, and only a changed figure.
    if (m_history && !repriced.empty())
        m_history->offer_live_samples(repriced);
}

// Forgets what was raised and judges the rows afresh. The clearing must come first: without a
// threshold, track_result_alert returns early and would leave old marks standing.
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
    // Alert state is kept under the model's key for the row, not under its row number, and the
    // same key sets the mark in the table.
    const QString key = m_model->row_alert_key(*r);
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

// After this, start_results_live returns at once, so the stream cannot be started again through
// this object.
void ResultsLive::shut_down()
{
    m_feed->stop();
    m_shut_down = true;
}

} // namespace kestrive
