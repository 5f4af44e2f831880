#pragma once
// The live side of the Positions table, on the GUI thread: the positions file
// (loaded, saved on every change), resolving each position's options in its
// chain, streaming them, re-pricing the rows the feed marks dirty, and the
// positions' forward-factor alerts. No widgets: the page shows what this
// announces.

#include "base/clocks.h"
#include "base/config.h"
#include "core/data_models.h"
#include "core/ff_alerts.h"
#include "scan/chain_selection.h"

#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace kestrive {

class ApiSession;
class LiveFeedController;
class PositionResolveWorker;
class PositionsModel;
class QuoteStream;

class PositionsLive : public QObject {
    Q_OBJECT
public:
    // `settings` is the window's, read at each resolve; `iv_method` answers the
    // method the rows are re-priced with at that moment.
    PositionsLive(PositionsModel* model, QuoteStream* stream, ApiSession* session,
                  const nlohmann::ordered_json& settings, std::function<QString()> iv_method,
                  QObject* parent = nullptr);

    LiveFeedController* feed() const { return m_feed; }
    const FfAlertTracker& position_alerts() const { return m_position_alerts; }
    // The running resolve, or null.
    QThread* resolve_worker() const;

    // Reads positions.json into the model; a position without an id, or with
    // one already taken, gets a fresh one.
    void load_positions();
    void save_positions();

    void add_position(const Position& position);
    // Several at once (an import): one save and one resolve for them all.
    void add_positions(const QList<Position>& positions);
    ApiSession* session() const { return m_session; }
    // Replaces the position `id` chosen at `row` with `edited` (the dialog's
    // fields), keeping its live state where its options stay the same.
    void apply_edit(int row, const QString& id, Position edited);
    void remove_position(int row, const QString& id);
    // Source row of the position `id` chosen at `row` (where it still is, else where it went).
    std::optional<int> chosen_row(int row, const QString& id) const;

    // Starts fetching a ticker's chain choices on the shared pool (through the
    // chain cache); none when signed out or shut down. Cancelling the future
    // ends the fetch.
    std::optional<QFuture<ChainChoices>> lookup_chain(const QString& ticker) const;

    void pos_reconnect_live();
    void kick_positions_live();
    void on_position_resolved(const QString& id, const PositionLegs& legs, const QString& error);
    void subscribe_positions();
    void refresh_position_rows(const QSet<QString>& ids);
    void track_position_alert(int row);
    // Sets (a fraction) or clears a position's alert level and saves the file.
    void pos_set_alert(const QString& id, std::optional<double> level);
    // Stops the feed for good: nothing starts it or a resolve again.
    void shut_down();

    // Badges the positions whose exit day has come (New York's date by the
    // clock) and announces each once per exit: the day it was announced is kept
    // in the position's record, so a restart or a new stream does not repeat it.
    // Runs every minute and whenever the positions or the exit rule change.
    void check_exit_days();
    void set_clock(DateTimeClock clock);

Q_SIGNALS:
    // The live connection's state in words.
    void statusChanged(const QString& text);
    // The rows' total P/L may have changed.
    void totalChanged();
    // After each save: why positions.json could not be written, or empty.
    void saveStateChanged(const QString& problem);
    void alertRaised(const FfAlertEvent& alert);
    // A resolve's worker started; the window keeps it until its thread ends.
    void resolveStarted(PositionResolveWorker* worker);
    // A position reached its exit day: one notice for the desktop.
    void exitDayRaised(const QString& title, const QString& text);

private:
    void forget_alert(const QString& id);

    PositionsModel* m_model;
    ApiSession* m_session;
    const nlohmann::ordered_json& m_settings;
    std::function<QString()> m_iv_method;
    LiveFeedController* m_feed;
    QPointer<PositionResolveWorker> m_worker;
    PositionsSaver m_saver;
    FfAlertTracker m_position_alerts{AlertSide::Below};
    // Positions whose alert level was set when the window opened: their first
    // live figure announces a level already passed.
    QSet<QString> m_alerts_due_at_start;
    // Identity of each position in the running resolve batch, by id: a result
    // for a position whose identity was edited meanwhile is stale.
    QHash<QString, QString> m_resolving;
    bool m_shut_down = false;
    DateTimeClock m_clock;
    QTimer m_exit_timer;
};

} // namespace kestrive
