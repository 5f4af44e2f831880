#pragma once
// The live side of the scan results table, on the GUI thread: which rows
// stream, re-pricing the rows the feed marks dirty, their forward-factor
// alerts and the history's live samples.

#include "core/data_models.h"
#include "core/ff_alerts.h"
#include "stream/live.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <nlohmann/json.hpp>

#include <vector>

namespace kestrive {

class HistoryWriter;
class QuoteStream;
class ScanResultsModel;

inline constexpr int LIVE_MAX_ROWS = 300;

// One calendar of a double re-priced from its legs' latest quotes at
// `price`: a bid or ask a quote has carried replaces the side's, a real 0
// included; its IVs and debit are solved again from the quotes it then holds,
// and kept as they were when those do not solve.
CalendarSide reprice_side(const CalendarSide& side, double price, int front_dte, int back_dte, const Quote& front,
                          const Quote& back, QStringView iv_method);

class ResultsLive : public QObject {
    Q_OBJECT
public:
    // `settings` is the window's, read when an alert is tracked; `history` may be null.
    ResultsLive(ScanResultsModel* model, QuoteStream* stream, HistoryWriter* history,
                const nlohmann::ordered_json& settings, QObject* parent = nullptr);

    LiveFeedController* feed() const { return m_feed; }
    const FfAlertTracker& result_alerts() const { return m_result_alerts; }
    // The IV method the rows are re-priced with; a scan sets it when it starts.
    const QString& iv_method() const { return m_iv_method; }
    void set_iv_method(const QString& method) { m_iv_method = method; }

    // Streams the first LIVE_MAX_ROWS of `rows` (the table's rows, in order).
    void start_results_live(const std::vector<ScanResult>& rows);
    // Whether the legs' open interest streams too (the "Min OI" column shows, or a
    // filter uses it): subscribed or dropped at once on a running feed.
    void set_open_interest_wanted(bool wanted);
    bool open_interest_wanted() const { return m_open_interest_wanted; }
    void refresh_result_rows(const QSet<QString>& rows);
    // Starts the alerts afresh from the rows' current figures, silently.
    void reset_result_alerts();
    void track_result_alert(int row);
    // Stops the feed for good: nothing starts it again.
    void shut_down();
    bool is_shut_down() const { return m_shut_down; }
    // Every symbol the feed streams, with the rows (their index as text) each one moves.
    const SymbolRowMap& streamed_symbols() const { return m_symbols; }

Q_SIGNALS:
    // The feed began streaming on a connection already up.
    void streamingStarted(int symbols);
    void alertRaised(const FfAlertEvent& alert);

private:
    ScanResultsModel* m_model;
    HistoryWriter* m_history;
    const nlohmann::ordered_json& m_settings;
    LiveFeedController* m_feed;
    QString m_iv_method;
    bool m_open_interest_wanted = false;
    QSet<QString> m_option_legs; // of the rows streaming, whose open interest they show
    SymbolRowMap m_symbols;
    FfAlertTracker m_result_alerts{AlertSide::Above};
    bool m_shut_down = false;
};

} // namespace kestrive
