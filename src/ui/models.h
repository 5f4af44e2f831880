#pragma once

#include "base/clocks.h"
#include "base/thread_affinity.h"
#include "core/data_models.h"
#include "core/positions.h"
#include "core/pricing.h"
#include "core/table_columns.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace kestrive {

inline constexpr int FLASH_MS = 900;
inline constexpr int FLASH_TICK_MS = 100;

inline constexpr int SORT_ROLE = Qt::UserRole + 1;
inline constexpr int SIGNED_ROLE = Qt::UserRole + 2;
inline constexpr int FLASH_ROLE = Qt::UserRole + 3;
inline constexpr int NUMERIC_ROLE = Qt::UserRole + 4;
// The "FF trend" cell's sparkline: QList<double>, oldest first; invalid without history.
inline constexpr int TREND_ROLE = Qt::UserRole + 5;
// True on the ticker cell of a row whose forward-factor alert is raised.
inline constexpr int ALERT_ROLE = Qt::UserRole + 6;

// The tooltip of a position's badge from the morning of its exit date.
inline const QString EXIT_DAY_TIP = QStringLiteral("Exit day: close before the front expiration");

// Leads the Ticker cell of a position whose legs could not be resolved.
inline const QString UNRESOLVED_MARK = QStringLiteral("\u26A0 ");

// Trading days of history the "FF trend" sparkline shows.
inline constexpr int TREND_DAYS = 10;

// What FLASH_ROLE carries for a flashing cell: 1 at the change, fading to 0.
struct FlashState {
    double progress = 0.0;
    bool up = true;
};

// Milliseconds on a monotonic clock; replaceable so fades can be tested exactly.
MonotonicClock steady_clock_ms();

// A cell's raw value: an invalid QVariant is "absent"; numbers are int or double.
bool is_number(const QVariant& value);
QString plain_text(const QVariant& value);
// value x 100 with two decimals and "%", 0 included; "—" for anything but a number.
QString pct_text(const QVariant& value);

// The parts of a column that do not depend on the row type.
struct ColumnSpec {
    QString header;
    std::function<QString(const QVariant&)> fmt = plain_text;
    int width = 70;
    bool flash = false;
    bool is_signed = false; // "signed" is a C++ keyword
    // Figures line up on their last digit; words and dates read from the left.
    Qt::Alignment align = Qt::AlignRight | Qt::AlignVCenter;
    // Off: the table starts with the column hidden; its header menu shows it.
    bool shown_by_default = true;
    // The header's tooltip, for a figure whose name alone does not say what it counts.
    QString header_tip;
};

template <class Row>
struct Column : ColumnSpec {
    std::function<QVariant(const Row&)> get;
};

// Base of both table models: formatting, the custom roles and the cell flashes.
class FlashTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit FlashTableModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    virtual const ColumnSpec& column(int col) const = 0;

    // Signals every role of one row as changed; out-of-range rows are ignored.
    void emit_row_changed(int row);
    // Column index -> rose; one expiry for the whole call; restarts earlier fades.
    void flash_cells(int row, const std::map<int, bool>& changes);
    void clear_flashes();

    // Raises or clears the alert badge of the rows whose alert_key is `key`.
    void set_alerted(const QString& key, bool on);
    void clear_alerted();
    bool is_alerted(int row) const;

    void set_clock(MonotonicClock clock) { m_clock = std::move(clock); }
    bool flash_timer_running() const { return m_flash_timer.isActive(); }
    bool has_flash(int row, int col) const { return m_flashes.count({row, col}) > 0; }
    // One ageing step, as the timer runs it.
    void tick_flashes();

protected:
    virtual int row_total() const = 0;
    virtual int column_total() const = 0;
    virtual QVariant raw_value(int row, int col) const = 0;
    // Identity of a row for its alert; empty: the row has none.
    virtual QString alert_key(int /*row*/) const { return {}; }
    // Roles beyond the common ones.
    virtual QVariant extra_data(int /*row*/, int /*col*/, int /*role*/) const { return {}; }
    // Keeps flash records on the rows they belong to when a row goes away.
    void drop_row_flashes(int row);
    void reset_flashes();

private:
    struct Flash {
        qint64 expiry;
        bool up;
    };
    std::map<std::pair<int, int>, Flash> m_flashes;
    QSet<QString> m_alerted;
    QTimer m_flash_timer;
    MonotonicClock m_clock;
};

// Row storage shared by both models. rows() is the model's own list: a caller
// that changes a record in it calls emit_row_changed for that row.
template <class Row>
class RowTableModel : public FlashTableModel {
public:
    explicit RowTableModel(std::vector<Column<Row>> columns, QObject* parent = nullptr)
        : FlashTableModel(parent), m_columns(std::move(columns))
    {
        for (int c = 0; c < int(m_columns.size()); ++c) {
            if (m_columns[c].flash)
                m_flash_columns.emplace(c, &m_columns[c]);
        }
    }

    const ColumnSpec& column(int col) const override { return m_columns.at(col); }
    const std::vector<Column<Row>>& columns() const { return m_columns; }
    const std::map<int, const Column<Row>*>& flash_columns() const { return m_flash_columns; }

    std::vector<Row>& rows() { return m_rows; }
    const std::vector<Row>& rows() const { return m_rows; }

    Row* row_at(int row) { return row >= 0 && row < int(m_rows.size()) ? &m_rows[row] : nullptr; }
    const Row* row_at(int row) const { return row >= 0 && row < int(m_rows.size()) ? &m_rows[row] : nullptr; }

    void set_rows(std::vector<Row> rows)
    {
        KESTRIVE_ASSERT_OWNER_THREAD(this);
        beginResetModel();
        m_rows = std::move(rows);
        reset_flashes();
        endResetModel();
    }

protected:
    int row_total() const override { return int(m_rows.size()); }
    int column_total() const override { return int(m_columns.size()); }
    QVariant raw_value(int row, int col) const override { return m_columns[col].get(m_rows[row]); }
    // Every row's cell in `column` repaints: a rule it is shown by has changed.
    void column_changed(int column)
    {
        if (!m_rows.empty())
            Q_EMIT this->dataChanged(this->index(0, column), this->index(int(m_rows.size()) - 1, column));
    }

    std::vector<Row> m_rows;

private:
    std::vector<Column<Row>> m_columns;
    std::map<int, const Column<Row>*> m_flash_columns;
};

class ScanResultsModel : public RowTableModel<ScanResult> {
    Q_OBJECT
public:
    explicit ScanResultsModel(QObject* parent = nullptr);

    // Writes the quotes (and, when given, the solved metrics) of one row and
    // flashes the quote cells that moved. A double row also takes its two
    // calendars re-priced (`sides`), and its debit becomes theirs. False when
    // the row does not exist.
    bool apply_live_update(int row, double price, double f_bid, double f_ask, double b_bid, double b_ask,
                           const std::optional<CalendarIVs>& ivs,
                           const std::optional<std::pair<CalendarSide, CalendarSide>>& sides = std::nullopt);
    std::optional<int> index_of_ticker(const QString& ticker) const;
    // The row of that ticker and pair (a row saved before pairs is the first pair's), or none.
    std::optional<int> index_of(const QString& ticker, const DtePair& pair) const;

    // The pair a row saved before pairs ({0, 0}) stands for: the settings'
    // front_dte/back_dte. Its trend and alert are that pair's.
    void set_first_pair(const DtePair& pair);
    const DtePair& first_pair() const { return m_first_pair; }

    // Sparkline figures by ticker_pair_key, replaced whole (one query per scan, never per paint).
    void set_trends(QHash<QString, QList<double>> by_key);
    const QHash<QString, QList<double>>& trends() const { return m_trends; }

    // A scan row's identity for its trend and alert: its ticker and its pair.
    QString row_key(const ScanResult& row) const;
    QString row_alert_key(const ScanResult& row) const { return row_key(row); }

    // The risk budget the "Size" column follows; a change repaints that column.
    void set_sizing(const SizingRule& sizing);
    const SizingRule& sizing() const { return m_sizing; }

protected:
    QString alert_key(int row) const override;
    QVariant extra_data(int row, int col, int role) const override;
    QVariant raw_value(int row, int col) const override;

private:
    // The greeks and event flags of a row, worked out once for the inputs they
    // came from: a paint or a sort reads them again without the maths, and a
    // tick that moves an input (in any path that changes the row) is seen.
    struct Derived {
        struct GreekInputs {
            double price = 0, strike = 0, front_iv = 0, back_iv = 0;
            int front_dte = 0, back_dte = 0;
            Structure structure = Structure::Call;
            // A double's greeks are its sides'.
            std::optional<CalendarSide> call_side, put_side;
            bool operator==(const GreekInputs&) const = default;
        };
        struct EventInputs {
            QString earnings, ex_div, front_expiry, back_expiry;
            bool operator==(const EventInputs&) const = default;
        };
        std::optional<GreekInputs> greek_inputs;
        std::optional<Greeks> greeks;
        std::optional<EventInputs> event_inputs;
        RowEvents events;
    };
    Derived& derived(int row) const;
    const std::optional<Greeks>& greeks_of(int row) const;
    const RowEvents& events_of(int row) const;

    QHash<QString, QList<double>> m_trends;
    DtePair m_first_pair;
    SizingRule m_sizing;
    mutable std::vector<Derived> m_derived;
};

// The four leg quotes a positions refresh is about to write.
struct LegValues {
    std::optional<double> f_bid;
    std::optional<double> f_ask;
    std::optional<double> b_bid;
    std::optional<double> b_ask;
};

class PositionsModel : public RowTableModel<Position> {
    Q_OBJECT
public:
    explicit PositionsModel(QObject* parent = nullptr);

    // A row whose legs could not be resolved says why on every cell's tooltip
    // and carries UNRESOLVED_MARK before its ticker.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    std::optional<int> index_of_id(const QString& id) const;
    std::optional<Position> position_at(int row) const;
    // Called before the record changes, so flashes compare against the old legs.
    void begin_leg_flash(int row, const LegValues& legs);
    double total_pl() const;
    void add(const Position& position);
    std::optional<Position> remove(int row);

    // The market calendar and exit setting the "Exit" column and the exit-day badge follow.
    void set_exit_rule(const ExitRule& rule);
    const ExitRule& exit_rule() const { return m_exit_rule; }
    // Badges the rows whose exit day has come by `today` (New York's date) and
    // clears the others; answers the ids now badged.
    QSet<QString> refresh_exit_due(const QDate& today);
    bool is_exit_due(int row) const;

protected:
    QString alert_key(int row) const override;
    QVariant raw_value(int row, int col) const override;

private:
    ExitRule m_exit_rule;
    QSet<QString> m_exit_due;
};

} // namespace kestrive

Q_DECLARE_METATYPE(kestrive::FlashState)
