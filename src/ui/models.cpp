/*
 * Implements the table models behind the scan results and the positions. Each column pairs a
 * getter for the raw value with a presentation: formatter, width, alignment and flags. The shared
 * data() fetches the raw value and answers the display, sort, numeric, flash and alert roles from
 * it, while the two subclasses override values and tooltips that depend on more than the row. Live
 * updates compare new quotes with the stored ones, record flashes for the cells that moved, and
 * one timer repaints those cells until they expire. Methods that change a model assert that they
 * run on the thread that owns it.
 */
#include "ui/models.h"

#include "base/thread_affinity.h"
#include "core/dates.h"
#include "core/ff_alerts.h"
#include "core/risk_display.h"
#include "scan/results_export.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

const QString EM_DASH = QString(QChar(0x2014));

// Goes by the stored type, so an invalid value and a text of digits both give an empty optional;
// the fmt_ functions then decide what a missing figure looks like.
std::optional<double> as_opt(const QVariant& v)
{
    return is_number(v) ? std::optional<double>(v.toDouble()) : std::nullopt;
}

QString money(const QVariant& v)
{
    return fmt_money(as_opt(v));
}
QString market_cap(const QVariant& v)
{
    return fmt_market_cap(as_opt(v));
}
QString iv(const QVariant& v)
{
    return fmt_iv(as_opt(v));
}
QString pct_signed(const QVariant& v)
{
    return fmt_pct_signed(as_opt(v));
}
QString grouped2(const QVariant& v)
{
    return is_number(v) ? fmt_grouped(v.toDouble(), 2) : EM_DASH;
}
QString money_grouped(const QVariant& v)
{
    return is_number(v) ? fmt_money_grouped(v.toDouble()) : EM_DASH;
}
// A stored YYYY-MM-DD shown with its weekday; it still sorts as stored.
QString weekday_date(const QVariant& v)
{
    // An empty or unparsable date shows as a dash.
    const std::optional<QDate> day = parse_iso_date(v.toString());
    return day ? day_text(*day) : EM_DASH;
}

// This and the helpers below take and return the spec by value, so calls nest:
// hidden(left(spec(plain_text, 88))) starts from the plain spec and each outer call changes one
// property.
ColumnSpec spec(std::function<QString(const QVariant&)> fmt, int width, bool flash = false, bool is_signed = false)
{
    ColumnSpec c;
    c.fmt = std::move(fmt);
    c.width = width;
    c.flash = flash;
    c.is_signed = is_signed;
    return c;
}

ColumnSpec left(ColumnSpec c)
{
    c.align = Qt::AlignLeft | Qt::AlignVCenter;
    return c;
}

ColumnSpec tip(ColumnSpec c, const QString& text)
{
    c.header_tip = text;
    return c;
}

ColumnSpec hidden(ColumnSpec c)
{
    c.shown_by_default = false;
    return c;
}

// The alert badge and its tooltip sit on the ticker, the first column of both tables.
constexpr int ALERT_COLUMN = 0;
// The base model knows the ticker only as ALERT_COLUMN. Moving it in either enum stops the build
// here instead of putting the badge on another column.
static_assert(int(ScanColumn::Ticker) == ALERT_COLUMN && int(PositionColumn::Ticker) == ALERT_COLUMN);

constexpr bool FLASH = true;
constexpr bool SIGNED = true;

// The column is captured so that one formatting function can serve several columns that look
// different.
std::function<QString(const QVariant&)> risk(ScanColumn column)
{
    return [column](const QVariant& v) { return risk_cell_text(column, v); };
}

// Gives only the look of a column; scan_columns() adds the header and the getter. A new column
// needs a case here, because the empty spec at the end has no formatter and calling an empty
// std::function throws.
ColumnSpec scan_presentation(ScanColumn column)
{
    switch (column) {
    case ScanColumn::Ticker: return left(spec(plain_text, 62));
    case ScanColumn::Price: return spec(money, 72, FLASH);
    // Columns hidden at first leave room for "Fwd Factor" (results) and "P/L $"
    // (positions) in a 1280 px window; the header menu brings them back.
    case ScanColumn::MktCap: return hidden(spec(market_cap, 86));
    case ScanColumn::Strike: return spec(money, 72);
    case ScanColumn::FrontExpiry:
    case ScanColumn::BackExpiry: return hidden(left(spec(plain_text, 88))); // the DTEs say as much
    case ScanColumn::FrontDte:
    case ScanColumn::BackDte: return spec(plain_text, 52);
    case ScanColumn::FBid:
    case ScanColumn::FAsk:
    case ScanColumn::BBid:
    case ScanColumn::BAsk: return spec(money, 62, FLASH);
    case ScanColumn::FrontIv:
    case ScanColumn::BackIv:
    case ScanColumn::FwdIv: return spec(pct_text, 76);
    case ScanColumn::FwdFactor: return spec(pct_signed, 98, false, SIGNED);
    case ScanColumn::Debit: return spec(money, 68);
    case ScanColumn::FSpread:
    case ScanColumn::BSpread: return spec(money, 82);
    case ScanColumn::Earnings: return left(spec(plain_text, 96));
    // A calendar at the money is close to delta-neutral: the column is there for
    // the trader who looks, not shown at first.
    case ScanColumn::Delta:
        return hidden(tip(spec(risk(column), 64), u"Delta of one calendar (long back, short front), in shares"_s));
    // Long theta and long vega are what a calendar is bought for: green when it has them.
    case ScanColumn::Theta:
        return tip(spec(risk(column), 76, false, SIGNED), u"Theta of one calendar, dollars a day"_s);
    case ScanColumn::Vega:
        return tip(spec(risk(column), 76, false, SIGNED), u"Vega of one calendar, dollars per volatility point"_s);
    case ScanColumn::MaxSpreadPct:
        return tip(spec(risk(column), 110), u"The wider leg's bid/ask spread, in percent of its mid"_s);
    case ScanColumn::MinOi: return tip(spec(risk(column), 76), u"The smaller of the two legs' open interest"_s);
    case ScanColumn::Size:
        return tip(spec(risk(column), 56),
                   u"Contracts your risk per trade buys at the debit; set an account size "
                   "in Settings to see them"_s);
    case ScanColumn::Events:
        return left(tip(spec(risk(column), 110),
                        u"ER<F: earnings on or before the front expiration\nER in window: earnings between the "
                        "expirations\nXD<F: ex-dividend on or before the front expiration"_s));
    case ScanColumn::Pair: return tip(spec(plain_text, 58), u"The expiration pair's target days, front/back"_s);
    case ScanColumn::Structure: return left(spec(plain_text, 72));
    // Painted from TREND_ROLE; no value of its own, so it neither exports nor sorts.
    case ScanColumn::FfTrend: return spec([](const QVariant&) { return QString(); }, 84);
    case ScanColumn::Count: break;
    }
    return {};
}

// The counterpart of scan_presentation() for positions, and the same rule holds: each column needs
// its own case to have a formatter.
ColumnSpec position_presentation(PositionColumn column)
{
    switch (column) {
    case PositionColumn::Ticker: return left(spec(plain_text, 62));
    // Wide enough for a double's two strikes ("452.5C/437.5P").
    case PositionColumn::Strike: return spec(money, 92);
    case PositionColumn::FrontExpiry:
    case PositionColumn::BackExpiry: return hidden(left(spec(plain_text, 88))); // as in the results
    case PositionColumn::FrontDte:
    case PositionColumn::BackDte: return spec(plain_text, 52);
    case PositionColumn::Contracts: return spec(plain_text, 42);
    case PositionColumn::FrontCredit:
    case PositionColumn::BackPaid: return hidden(spec(money, 78)); // "Cur Debit" and "P/L $" carry them
    case PositionColumn::FBid:
    case PositionColumn::FAsk:
    case PositionColumn::BBid:
    case PositionColumn::BAsk: return spec(money, 62, FLASH);
    case PositionColumn::FrontIv:
    case PositionColumn::BackIv:
    case PositionColumn::FwdIv: return hidden(spec(iv, 76)); // "Cur FF" sums them up
    case PositionColumn::CurFf: return spec(pct_signed, 76, false, SIGNED);
    case PositionColumn::OpenFf: return spec(pct_signed, 80, false, SIGNED);
    case PositionColumn::CurDebit: return spec(money, 86);
    case PositionColumn::PL: return spec(money, 86, false, SIGNED);
    // After "P/L $", which so stays in view at 1280 px; the footer sums delta
    // and vega, and the header menu shows them per position.
    case PositionColumn::Exit: return left(spec(weekday_date, 122));
    case PositionColumn::Delta: return hidden(spec(grouped2, 64));
    case PositionColumn::Theta: return spec(money_grouped, 72);
    case PositionColumn::Vega: return hidden(spec(money_grouped, 72));
    case PositionColumn::Count: break;
    }
    return {};
}

QString strike_text(double strike)
{
    // The g format drops trailing zeros, so 450.0 reads "450" and 452.5 stays "452.5".
    return QString::number(strike, 'g', 10);
}

// Why a row's structure is what it is: the note of a double that fell back to
// a call calendar, or a double's two strikes.
QString structure_tooltip(const ScanResult& r)
{
    // The note comes first, so a row that has one shows it whatever its structure is.
    if (!r.structure_note.isEmpty())
        return r.structure_note;
    // Both sides must be present before their strikes are read. Otherwise the text stays empty,
    // and extra_data() turns that into no tooltip.
    if (r.structure == Structure::Double && r.call_side && r.put_side)
        return u"Call "_s % strike_text(r.call_side->strike) % u" / Put "_s % strike_text(r.put_side->strike)
            % u" calendars"_s;
    return {};
}

// Walks the enum in order, so a column's place in the vector equals its ScanColumn value. The rest
// of the model relies on that when it casts between the two.
std::vector<Column<ScanResult>> scan_columns()
{
    std::vector<Column<ScanResult>> columns;
    for (int c = 0; c < SCAN_COLUMN_COUNT; ++c) {
        const auto column = ScanColumn(c);
        Column<ScanResult> col{scan_presentation(column), {}};
        col.header = scan_column_header(column);
        // The getter sees only the row. Values that also need the model's state, such as the size
        // under the current sizing rule, are supplied by ScanResultsModel::raw_value().
        col.get = [column](const ScanResult& r) { return scan_column_value(r, column); };
        columns.push_back(std::move(col));
    }
    return columns;
}

std::vector<Column<Position>> position_columns()
{
    std::vector<Column<Position>> columns;
    for (int c = 0; c < POSITION_COLUMN_COUNT; ++c) {
        const auto column = PositionColumn(c);
        Column<Position> col{position_presentation(column), {}};
        col.header = position_column_header(column);
        // As with the results, the getter knows nothing of the model's exit rule;
        // PositionsModel::raw_value() handles the Exit column itself.
        col.get = [column](const Position& p) { return position_column_value(p, column); };
        columns.push_back(std::move(col));
    }
    return columns;
}

} // namespace

MonotonicClock steady_clock_ms()
{
    // A steady clock does not jump when the system time is changed, so a flash is neither cut
    // short nor stretched by it.
    return [] {
        using namespace std::chrono;
        return qint64(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
}

// Tests the type held, not whether the value could be converted. A string "12" or a bool is not a
// number here, so it sorts as text and gives no NUMERIC_ROLE value.
bool is_number(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float: return true;
    default: return false;
    }
}

QString plain_text(const QVariant& value)
{
    return value.toString();
}

QString pct_text(const QVariant& value)
{
    if (!is_number(value))
        return EM_DASH;
    // Values are stored as fractions: 0.2534 is shown as 25.34%.
    return fmt_fixed(value.toDouble() * 100.0, 2) + QLatin1Char('%');
}

// ---------------------------------------------------------------- FlashTableModel

FlashTableModel::FlashTableModel(QObject* parent) : QAbstractTableModel(parent), m_clock(steady_clock_ms())
{
    // The timer is only prepared here; flash_cells() starts it and tick_flashes() stops it when no
    // flash is left.
    m_flash_timer.setInterval(FLASH_TICK_MS);
    connect(&m_flash_timer, &QTimer::timeout, this, &FlashTableModel::tick_flashes);
}

int FlashTableModel::rowCount(const QModelIndex& parent) const
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    // The table is flat: only the invalid root index has rows, and a cell has none.
    return parent.isValid() ? 0 : row_total();
}

int FlashTableModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    return column_total();
}

QVariant FlashTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (section < 0)
        return {};
    // A header sits over its figures: right-aligned columns have right-aligned labels.
    if (role == Qt::TextAlignmentRole && orientation == Qt::Horizontal && section < columnCount())
        return QVariant::fromValue(column(section).align);
    if (role == Qt::ToolTipRole && orientation == Qt::Horizontal && section < columnCount()
        && !column(section).header_tip.isEmpty())
        return column(section).header_tip;
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return section < columnCount() ? QVariant(column(section).header) : QVariant();
    // Vertical headers number the rows from 1.
    return section + 1;
}

QVariant FlashTableModel::data(const QModelIndex& index, int role) const
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    // Checked by hand because raw_value() and alert_key() index the rows without checks of their
    // own.
    if (!index.isValid() || index.row() < 0 || index.row() >= row_total() || index.column() < 0
        || index.column() >= columnCount())
        return {};
    const int row = index.row();
    const int col = index.column();
    const ColumnSpec& spec = column(col);

    switch (role) {
    case Qt::DisplayRole: return spec.fmt(raw_value(row, col));
    case SORT_ROLE: {
        const QVariant v = raw_value(row, col);
        // Numbers sort as doubles, so 9 comes before 10, which text order would reverse. A missing
        // value becomes minus infinity and sorts below all finite figures, not among the texts.
        if (is_number(v))
            return v.toDouble();
        if (!v.isValid())
            return -std::numeric_limits<double>::infinity();
        return v.toString();
    }
    case Qt::TextAlignmentRole: return QVariant::fromValue(spec.align);
    case SIGNED_ROLE: return spec.is_signed;
    case NUMERIC_ROLE: {
        const QVariant v = raw_value(row, col);
        // Hands back the value in its own type, or nothing for text and missing figures, so a
        // caller can tell "no number" from zero.
        return is_number(v) ? v : QVariant();
    }
    case FLASH_ROLE: {
        auto it = m_flashes.find({row, col});
        if (it == m_flashes.end())
            return {};
        // The share of the flash still to run: 1 when it has just begun, 0.5 at half time, 0 at
        // expiry. The clamp matters for a cell that has expired but has not been removed by a tick
        // yet.
        const double progress = std::clamp(double(it->second.expiry - m_clock()) / FLASH_MS, 0.0, 1.0);
        return QVariant::fromValue(FlashState{progress, it->second.up});
    }
    // Testing for an empty set first avoids building a row's key for each painted ticker while
    // there are no alerts.
    case ALERT_ROLE: return col == ALERT_COLUMN && !m_alerted.isEmpty() && m_alerted.contains(alert_key(row));
    case Qt::ToolTipRole:
        if (col == ALERT_COLUMN && !m_alerted.isEmpty() && m_alerted.contains(alert_key(row)))
            return u"Forward factor alert"_s;
        return extra_data(row, col, role);
    default: return extra_data(row, col, role);
    }
}

// Records the alert by key, not by row number, so the badge stays with its entry when rows move,
// and a key without a row yet takes effect when such a row appears. An empty key or an unchanged
// state does nothing.
void FlashTableModel::set_alerted(const QString& key, bool on)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    if (key.isEmpty() || m_alerted.contains(key) == on)
        return;
    if (on)
        m_alerted.insert(key);
    else
        m_alerted.remove(key);
    // The loop does not stop at the first hit, so that rows sharing a key are all repainted.
    for (int r = 0; r < row_total(); ++r) {
        if (alert_key(r) == key)
            Q_EMIT dataChanged(index(r, ALERT_COLUMN), index(r, ALERT_COLUMN), {ALERT_ROLE, Qt::ToolTipRole});
    }
}

void FlashTableModel::clear_alerted()
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    // The set is emptied before any signal goes out, because views read ALERT_ROLE again in
    // response and must find the badge gone. The old keys are kept only to pick the rows to
    // repaint.
    const QSet<QString> keys = std::exchange(m_alerted, {});
    for (int r = 0; r < row_total() && !keys.isEmpty(); ++r) {
        if (keys.contains(alert_key(r)))
            Q_EMIT dataChanged(index(r, ALERT_COLUMN), index(r, ALERT_COLUMN), {ALERT_ROLE, Qt::ToolTipRole});
    }
}

bool FlashTableModel::is_alerted(int row) const
{
    // The range is tested before alert_key() is called, as that indexes the rows unchecked.
    return row >= 0 && row < row_total() && m_alerted.contains(alert_key(row));
}

void FlashTableModel::emit_row_changed(int row)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    if (row < 0 || row >= row_total())
        return;
    // With no list of roles the signal means that anything in the row may have changed.
    Q_EMIT dataChanged(index(row, 0), index(row, columnCount() - 1));
}

// Records the flashes and starts the shared timer, but announces nothing itself: the first wash
// appears when the caller signals the row or at the next tick. An empty set of changes does not
// wake the timer.
void FlashTableModel::flash_cells(int row, const std::map<int, bool>& changes)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    if (changes.empty())
        return;
    const qint64 expiry = m_clock() + FLASH_MS;
    // A cell that moves again while still lit gets a new direction and the full duration from now.
    for (const auto& [col, up] : changes)
        m_flashes[{row, col}] = Flash{expiry, up};
    if (!m_flash_timer.isActive())
        m_flash_timer.start();
}

void FlashTableModel::clear_flashes()
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    // The flashes are taken out before the signals, so a view that repaints at once finds no
    // flash. The explicit clear is needed because a moved-from map is only promised to be valid,
    // not empty.
    auto cells = std::move(m_flashes);
    m_flashes.clear();
    m_flash_timer.stop();
    for (const auto& [cell, flash] : cells) {
        // A flash may refer to a cell the table no longer has; index() is then invalid and the
        // cell is passed over.
        const QModelIndex idx = index(cell.first, cell.second);
        if (idx.isValid())
            Q_EMIT dataChanged(idx, idx, {FLASH_ROLE});
    }
}

void FlashTableModel::tick_flashes()
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    std::vector<std::pair<int, int>> cells;
    // The cells are copied to a list first and signalled only after the loop, so that a slot which
    // adds or clears flashes cannot disturb the iteration.
    cells.reserve(m_flashes.size());
    const qint64 now = m_clock();
    for (auto it = m_flashes.begin(); it != m_flashes.end();) {
        cells.push_back(it->first);
        if (it->second.expiry <= now)
            it = m_flashes.erase(it);
        else
            ++it;
    }
    if (m_flashes.empty())
        m_flash_timer.stop();
    // Expired cells are included: they repaint once more without their wash.
    for (const auto& [row, col] : cells) {
        const QModelIndex idx = index(row, col);
        if (idx.isValid())
            Q_EMIT dataChanged(idx, idx, {FLASH_ROLE});
    }
}

// Flashes are keyed by row number, so removing a row has to renumber them. After removing row 3, a
// flash on row 5 moves to row 4, those on row 3 are dropped, and row 2 is untouched. No signal is
// sent; the row removal around the call takes care of the views.
void FlashTableModel::drop_row_flashes(int row)
{
    std::map<std::pair<int, int>, Flash> kept;
    for (const auto& [cell, flash] : m_flashes) {
        if (cell.first < row)
            kept.emplace(cell, flash);
        else if (cell.first > row)
            kept.emplace(std::make_pair(cell.first - 1, cell.second), flash);
    }
    m_flashes = std::move(kept);
}

void FlashTableModel::reset_flashes()
{
    // Forgets the flashes without signalling, unlike clear_flashes(). A timer still running stops
    // itself at its next tick, when it finds the map empty.
    m_flashes.clear();
}

// ---------------------------------------------------------------- ScanResultsModel

ScanResultsModel::ScanResultsModel(QObject* parent) : RowTableModel<ScanResult>(scan_columns(), parent) {}

// Writes one round of quotes into a row and lights the cells that moved. Returns false if the row
// does not exist. The quotes are always stored, while the figures in ivs and sides replace the old
// ones only when given.
bool ScanResultsModel::apply_live_update(int row, double price, double f_bid, double f_ask, double b_bid, double b_ask,
                                         const std::optional<CalendarIVs>& ivs,
                                         const std::optional<std::pair<CalendarSide, CalendarSide>>& sides)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    ScanResult* r = row_at(row);
    if (!r)
        return false;

    // Keyed by column so that the loop can match the quotes to the columns marked as flashing; a
    // column that is in only one of the two is skipped.
    const std::map<int, double> incoming = {
        {int(ScanColumn::Price), price}, {int(ScanColumn::FBid), f_bid}, {int(ScanColumn::FAsk), f_ask},
        {int(ScanColumn::BBid), b_bid},  {int(ScanColumn::BAsk), b_ask},
    };
    std::map<int, bool> changes;
    for (const auto& [c, column] : flash_columns()) {
        auto it = incoming.find(c);
        if (it == incoming.end())
            continue;
        // Compared before the row is overwritten below; afterwards old and new would be equal and
        // nothing would flash.
        const QVariant old_v = column->get(*r);
        // Without an earlier figure there is no direction to show, so a first quote does not
        // flash. The same goes for an old value of 0: 1.20 to 1.25 flashes up, 1.20 to 0 flashes
        // down, 0 to 1.20 not at all.
        if (!is_number(old_v))
            continue;
        const double old_value = old_v.toDouble();
        const double new_value = it->second;
        // A move to 0 does flash (down): the quote really went away.
        if (old_value > 0 && std::abs(new_value - old_value) > 1e-9)
            changes[c] = new_value > old_value;
    }

    r->price = price;
    r->f_bid = f_bid;
    r->f_ask = f_ask;
    r->b_bid = b_bid;
    r->b_ask = b_ask;
    if (ivs) {
        r->front_iv = ivs->front_iv;
        r->back_iv = ivs->back_iv;
        r->fwd_iv = ivs->fwd_iv;
        r->fwd_factor = ivs->fwd_factor;
        r->debit = ivs->debit;
    }
    // A double's debit is what its two calendars cost, not its signal's.
    if (sides && r->structure == Structure::Double) {
        r->call_side = sides->first;
        r->put_side = sides->second;
        // Comes after the block above on purpose, since it overrides the debit taken from ivs:
        // sides costing 1.40 and 1.10 give 2.50.
        r->debit = sides->first.debit + sides->second.debit;
    }

    // The flashes are recorded before the row is signalled, so the repaint it causes already finds
    // them.
    flash_cells(row, changes);
    emit_row_changed(row);
    return true;
}

void ScanResultsModel::set_trends(QHash<QString, QList<double>> by_key)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    m_trends = std::move(by_key);
    // An empty table has no last row to name in the signal. Only the trend column and its own role
    // are announced, so the other cells are left alone.
    if (!m_rows.empty())
        Q_EMIT dataChanged(index(0, int(ScanColumn::FfTrend)), index(int(m_rows.size()) - 1, int(ScanColumn::FfTrend)),
                           {TREND_ROLE});
}

QString ScanResultsModel::row_key(const ScanResult& row) const
{
    return ticker_pair_key(row.ticker, row.pair, m_first_pair);
}

void ScanResultsModel::set_first_pair(const DtePair& pair)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    // A repeated setting returns here without repainting the column.
    if (pair == m_first_pair)
        return;
    m_first_pair = pair;
    // Rows saved before pairs now stand for another pair: their trend is another one.
    column_changed(int(ScanColumn::FfTrend));
}

// The caller has to pass a row that exists; the base class checks the range before it asks for a
// key.
QString ScanResultsModel::alert_key(int row) const
{
    return row_alert_key(m_rows[row]);
}

void ScanResultsModel::set_sizing(const SizingRule& sizing)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    if (sizing == m_sizing)
        return;
    // The size is worked out from this rule whenever the cell is read, so storing the rule and
    // announcing the column is enough.
    m_sizing = sizing;
    column_changed(int(ScanColumn::Size));
}

// Gives the row's cache entry and makes the cache as long as the table. Only the length is
// matched: after rows are replaced or reordered an entry may belong to another row, which its
// users notice by comparing the inputs stored with it. The reference does not survive the next
// resize.
ScanResultsModel::Derived& ScanResultsModel::derived(int row) const
{
    if (m_derived.size() != m_rows.size())
        m_derived.resize(m_rows.size());
    return m_derived[std::size_t(row)];
}

// Returns the row's Greeks from the cache and recomputes them only when an input differs from the
// one they were made from. Painting and sorting read these cells often, while the inputs change
// less often than that.
const std::optional<Greeks>& ScanResultsModel::greeks_of(int row) const
{
    const ScanResult& r = m_rows[std::size_t(row)];
    Derived& d = derived(row);
    // The two sides count as inputs only for a double; for other structures a change in them does
    // not force a new calculation. A figure that row_greeks() comes to depend on has to be added
    // to this list, or the cell would keep an old value.
    const bool sided = r.structure == Structure::Double;
    const Derived::GreekInputs in{r.price,
                                  r.strike,
                                  r.front_iv,
                                  r.back_iv,
                                  r.front_dte,
                                  r.back_dte,
                                  r.structure,
                                  sided ? r.call_side : std::nullopt,
                                  sided ? r.put_side : std::nullopt};
    if (d.greek_inputs != in) {
        d.greek_inputs = in;
        d.greeks = row_greeks(r);
    }
    return d.greeks;
}

// Cached like the Greeks, but on the earnings and ex-dividend dates and the two expirations, so a
// moving quote does not cause the events to be rebuilt.
const RowEvents& ScanResultsModel::events_of(int row) const
{
    const ScanResult& r = m_rows[std::size_t(row)];
    Derived& d = derived(row);
    Derived::EventInputs in{r.earnings, r.ex_div, r.front_expiry, r.back_expiry};
    if (d.event_inputs != in) {
        d.event_inputs = std::move(in);
        d.events = row_events(r);
    }
    return d.events;
}

// Supplies the columns that need more than the row's stored fields: the cached Greeks, the size
// under the current rule and the events. Sorting, display and numeric reads all pass through here
// and so agree. A row without Greeks gives an invalid value, which sorts lowest.
QVariant ScanResultsModel::raw_value(int row, int col) const
{
    switch (ScanColumn(col)) {
    case ScanColumn::Delta:
    case ScanColumn::Theta:
    case ScanColumn::Vega: {
        const std::optional<Greeks>& g = greeks_of(row);
        if (!g)
            return {};
        return col == int(ScanColumn::Delta) ? g->delta : col == int(ScanColumn::Theta) ? g->theta : g->vega;
    }
    case ScanColumn::Size: return scan_column_value(m_rows[std::size_t(row)], ScanColumn::Size, m_sizing);
    case ScanColumn::Events: return events_of(row).text();
    default: return RowTableModel<ScanResult>::raw_value(row, col);
    }
}

QVariant ScanResultsModel::extra_data(int row, int col, int role) const
{
    if (role == Qt::ToolTipRole && col == int(ScanColumn::Events)) {
        const RowEvents& events = events_of(row);
        // An invalid value, not an empty string, stands for "no tooltip" here.
        return events.empty() ? QVariant() : QVariant(events.tooltip());
    }
    if (role == Qt::ToolTipRole && col == int(ScanColumn::Structure)) {
        const QString tip = structure_tooltip(m_rows[std::size_t(row)]);
        return tip.isEmpty() ? QVariant() : QVariant(tip);
    }
    if (role != TREND_ROLE || col != int(ScanColumn::FfTrend))
        return {};
    // The trend is looked up by ticker and pair, not by row, so it stays right when the table is
    // sorted or reloaded. A missing key and an empty list both give nothing to paint.
    const auto it = m_trends.constFind(row_key(m_rows[std::size_t(row)]));
    if (it == m_trends.cend() || it->isEmpty())
        return {};
    return QVariant::fromValue(*it);
}

// Gives the first row of the ticker. When several pairs of one ticker are listed, index_of() tells
// them apart.
std::optional<int> ScanResultsModel::index_of_ticker(const QString& ticker) const
{
    for (int i = 0; i < int(m_rows.size()); ++i) {
        if (m_rows[i].ticker == ticker)
            return i;
    }
    return std::nullopt;
}

std::optional<int> ScanResultsModel::index_of(const QString& ticker, const DtePair& pair) const
{
    // Both sides of the comparison are keys made with the same first pair, so a row saved without
    // a pair is matched the way row_key() reads it. The ticker is compared first to avoid building
    // keys for rows that cannot match.
    const QString key = ticker_pair_key(ticker, pair, m_first_pair);
    for (int i = 0; i < int(m_rows.size()); ++i) {
        if (m_rows[std::size_t(i)].ticker == ticker && row_key(m_rows[std::size_t(i)]) == key)
            return i;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- PositionsModel

PositionsModel::PositionsModel(QObject* parent) : RowTableModel<Position>(position_columns(), parent) {}

// Answers the special cases in order of priority and leaves the rest to the base class: first the
// strikes of puts and doubles, then unresolved legs, then the exit-day badge. An earlier answer
// hides a later one, so an unresolved row shows its error as the tooltip even on its exit day.
QVariant PositionsModel::data(const QModelIndex& index, int role) const
{
    const Position* p = index.isValid() ? row_at(index.row()) : nullptr;
    // A put or double names its strikes by side; it still sorts by the first.
    if (p && index.column() == int(PositionColumn::Strike) && p->structure != Structure::Call) {
        if (role == Qt::DisplayRole)
            return position_strike_text(*p);
        // With a resolve error this is skipped, and the error tooltip below is shown on the strike
        // as well.
        if (role == Qt::ToolTipRole && !p->resolve_error)
            return p->structure == Structure::Put ? u"Put calendar"_s
                                                  : u"Double calendar: call calendar at %1, put calendar at %2"_s.arg(
                                                      fmt_money(p->strike), fmt_money(p->put_strike));
    }
    if (p && p->resolve_error && index.column() < columnCount()) {
        if (role == Qt::ToolTipRole)
            return QString(u"Legs not resolved: "_s + *p->resolve_error);
        if (role == Qt::DisplayRole && index.column() == int(PositionColumn::Ticker))
            return QString(UNRESOLVED_MARK + FlashTableModel::data(index, role).toString());
    }
    // The badge sits on the ticker; the tooltip says why there and on the date.
    const bool badge_cell =
        index.column() == int(PositionColumn::Ticker) || index.column() == int(PositionColumn::Exit);
    if (p && badge_cell && m_exit_due.contains(p->id)) {
        if (role == ALERT_ROLE)
            return index.column() == int(PositionColumn::Ticker);
        if (role == Qt::ToolTipRole) {
            const QString also = FlashTableModel::data(index, role).toString();
            // Text the cell would have had anyway follows on a new line, so a ticker that also
            // carries a forward factor alert shows both reasons.
            return also.isEmpty() ? EXIT_DAY_TIP : EXIT_DAY_TIP + u'\n' + also;
        }
    }
    return FlashTableModel::data(index, role);
}

QVariant PositionsModel::raw_value(int row, int col) const
{
    // The exit date comes from the row and the model's current rule together; the plain getter has
    // no access to the rule.
    if (col == int(PositionColumn::Exit))
        return position_column_value(m_rows[row], PositionColumn::Exit, m_exit_rule);
    return RowTableModel<Position>::raw_value(row, col);
}

// Updates the shown exit dates only. Which rows count as due is decided again by
// refresh_exit_due(), so that has to be called afterwards.
void PositionsModel::set_exit_rule(const ExitRule& rule)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    if (rule == m_exit_rule)
        return;
    m_exit_rule = rule;
    column_changed(int(PositionColumn::Exit));
}

// Works out which positions are due on the given day under the current rule, repaints those whose
// state changed and returns the full set, not just the new ones.
QSet<QString> PositionsModel::refresh_exit_due(const QDate& today)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    QSet<QString> due;
    for (const Position& p : m_rows) {
        if (exit_due(p, m_exit_rule, today))
            due.insert(p.id);
    }
    if (due == m_exit_due)
        return due;
    // The new set is in place before the signals, so views that read the badge again get the new
    // state.
    const QSet<QString> before = std::exchange(m_exit_due, due);
    for (int r = 0; r < int(m_rows.size()); ++r) {
        // Only a row that entered or left the set is repainted: going from A and B to B and C
        // signals A and C but not B.
        if (before.contains(m_rows[r].id) != due.contains(m_rows[r].id)) {
            Q_EMIT dataChanged(index(r, int(PositionColumn::Ticker)), index(r, int(PositionColumn::Ticker)),
                               {ALERT_ROLE, Qt::ToolTipRole});
            Q_EMIT dataChanged(index(r, int(PositionColumn::Exit)), index(r, int(PositionColumn::Exit)),
                               {ALERT_ROLE, Qt::ToolTipRole});
        }
    }
    return due;
}

bool PositionsModel::is_exit_due(int row) const
{
    const Position* p = row_at(row);
    return p && m_exit_due.contains(p->id);
}

std::optional<int> PositionsModel::index_of_id(const QString& id) const
{
    for (int i = 0; i < int(m_rows.size()); ++i) {
        if (m_rows[i].id == id)
            return i;
    }
    return std::nullopt;
}

// Returns a copy, so the caller may keep it after the row changes or is removed.
std::optional<Position> PositionsModel::position_at(int row) const
{
    const Position* p = row_at(row);
    return p ? std::optional<Position>(*p) : std::nullopt;
}

// Lights the leg quotes that moved but does not store them. It has to be called while the row
// still holds the old quotes, because the direction comes from comparing the two.
void PositionsModel::begin_leg_flash(int row, const LegValues& legs)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    const Position* p = row_at(row);
    if (!p)
        return;
    const std::map<int, std::optional<double>> incoming = {
        {int(PositionColumn::FBid), legs.f_bid},
        {int(PositionColumn::FAsk), legs.f_ask},
        {int(PositionColumn::BBid), legs.b_bid},
        {int(PositionColumn::BAsk), legs.b_ask},
    };
    std::map<int, bool> changes;
    for (const auto& [c, column] : flash_columns()) {
        auto it = incoming.find(c);
        // A leg without a new quote is left out, not treated as zero.
        if (it == incoming.end() || !it->second)
            continue;
        const QVariant old_v = column->get(*p);
        if (!is_number(old_v))
            continue;
        const double old_value = old_v.toDouble();
        const double new_value = *it->second;
        // Unlike the results table, a leg going to 0 never flashes here.
        if (old_value > 0 && new_value > 0 && std::abs(new_value - old_value) > 1e-9)
            changes[c] = new_value > old_value;
    }
    flash_cells(row, changes);
}

QString PositionsModel::alert_key(int row) const
{
    // Keyed by position id, so two positions on one ticker carry separate badges.
    return m_rows[row].id;
}

double PositionsModel::total_pl() const
{
    double total = 0.0;
    for (const Position& p : m_rows)
        total += p.cur_pl.value_or(0.0);
    return total;
}

void PositionsModel::add(const Position& position)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    // Appending leaves the existing row numbers as they are, so the flashes keyed by row need no
    // adjustment.
    const int row = int(m_rows.size());
    beginInsertRows({}, row, row);
    m_rows.push_back(position);
    endInsertRows();
}

std::optional<Position> PositionsModel::remove(int row)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    if (row < 0 || row >= int(m_rows.size()))
        return std::nullopt;
    beginRemoveRows({}, row, row);
    // Moved out before the erase so it can be returned to the caller. An invalid row has already
    // returned nothing, before any signal to the views.
    Position removed = std::move(m_rows[row]);
    m_rows.erase(m_rows.begin() + row);
    // Done between begin and end of the removal, so that by the time the views read the table
    // again the flashes match the new row numbers.
    drop_row_flashes(row);
    endRemoveRows();
    return removed;
}

} // namespace kestrive
