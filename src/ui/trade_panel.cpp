/*
 * Models a fill of the selected scan row: typed leg prices are solved for implied and forward
 * volatility, then sent on as a chart or a position. Typing in a leg rewrites its calendar's net
 * debit, and typing a net debit moves the unlocked leg; a changed leg text then refreshes the
 * market flags, the risk line and the staleness of the last result. Two rows are in play:
 * m_selected answers the row as it is now, with its current quotes, while m_setup is the one the
 * fields belong to and decides how many are read. show_selection must therefore run when the
 * selection moves.
 */
#include "ui/trade_panel.h"

#include "core/pricing.h"
#include "core/structure_pl.h"
#include "ui/charts.h"
#include "ui/dialogs.h"
#include "ui/theme.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// A money field's value; text that is not a finite number counts as empty.
std::optional<double> field_value(const QLineEdit* edit)
{
    bool ok = false;
    const double v = edit->text().trimmed().toDouble(&ok);
    return ok && std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Scales 0.345 to 34.5 for display; the caller adds the percent sign.
QString pct1(double fraction)
{
    return fmt_fixed(fraction * 100.0, 1);
}

// The role is a dynamic property that style sheets can select on. It is set before the label is
// first shown, so no repolish is needed.
QLabel* role_caption(const QString& text, const QString& role)
{
    auto* label = new QLabel(text);
    label->setProperty("role", role);
    return label;
}

// Two missing sides match, one missing side does not. Quotes are left out of the comparison, so a
// re-priced side is still the same side.
bool same_side(const std::optional<CalendarSide>& a, const std::optional<CalendarSide>& b)
{
    if (!a || !b)
        return !a && !b;
    return std::abs(a->strike - b->strike) < 1e-9 && a->front_sym == b->front_sym && a->back_sym == b->back_sym;
}

// One contract on the same chain dates: a live re-price or a reload of the
// table keeps it, another ticker, strike, structure or expiration does not.
bool same_setup(const ScanResult& a, const ScanResult& b)
{
    // With dates known, they decide and the day counts are ignored: a contract at 30 days today
    // and 29 tomorrow is still the same one. When neither row has a front expiration the dates
    // cannot tell rows apart, so the day counts stand in. If just one row has it, the front dates
    // differ and the rows do not match.
    const bool dated = !a.front_expiry.isEmpty() || !b.front_expiry.isEmpty();
    return a.ticker == b.ticker && std::abs(a.strike - b.strike) < 1e-9 && a.front_expiry == b.front_expiry
        && a.back_expiry == b.back_expiry && a.front_sym == b.front_sym && a.back_sym == b.back_sym
        && (dated || (a.front_dte == b.front_dte && a.back_dte == b.back_dte)) && a.structure == b.structure
        && same_side(a.call_side, b.call_side) && same_side(a.put_side, b.put_side);
}

// "CALL $105.00" or "PUT $95.00".
QString side_caption(const CalendarSide& side)
{
    return (side.put ? u"PUT $"_s : u"CALL $"_s) + fmt_fixed(side.strike, 2);
}

// The net debit of one calendar's fields, kept in step with its legs.
void fill_net(const QLineEdit* back_edit, const QLineEdit* front_edit, QLineEdit* net_edit)
{
    // A back leg of 5.00 and a front leg of 3.20 give a net of 1.80. While either leg holds no
    // number, the net keeps its old text.
    const auto back = field_value(back_edit);
    const auto front = field_value(front_edit);
    if (back && front)
        net_edit->setText(fmt_fixed(*back - *front, 2));
}

// A calendar's typed net debit moves the leg that is not locked.
void apply_net(const QLineEdit* net_edit, QLineEdit* back_edit, QLineEdit* front_edit, bool lock_front, bool lock_back)
{
    // The locked leg is kept and the other one solved from net = back - front. With the front
    // locked at 3.00, a net of 2.00 sets the back to 5.00; with the back locked at 5.00, it sets
    // the front to 3.00. Nothing moves if the net or the locked leg holds no number. A net above a
    // locked back price gives a negative front, which the calculation later rejects.
    const auto net = field_value(net_edit);
    if (!net)
        return;
    if (lock_front) {
        if (const auto front = field_value(front_edit))
            back_edit->setText(fmt_fixed(*net + *front, 2));
    } else if (lock_back) {
        if (const auto back = field_value(back_edit))
            front_edit->setText(fmt_fixed(*back - *net, 2));
    }
}

// "back paid $0.41 is outside $28.75–$30.75", or empty while the typed price is
// within the leg's bid–ask (or the leg has no market to compare with).
QString market_flag(const QString& leg, std::optional<double> typed, double bid, double ask)
{
    // Ordering the two quotes first keeps the range valid when the bid is above the ask. The
    // bounds are inclusive, with a tiny tolerance for rounding: against 28.75–30.75, a price of
    // 28.75 passes and 28.74 is flagged.
    const double low = std::min(bid, ask);
    const double high = std::max(bid, ask);
    if (!typed || high <= 0.0 || (*typed >= low - 1e-9 && *typed <= high + 1e-9))
        return {};
    return leg + u' ' + fmt_money(typed) + u" is outside "_s + fmt_money(low) + u"–"_s + fmt_money(high);
}

} // namespace

// Builds the card from top to bottom and connects the fields last. The widgets are made without a
// parent and become the panel's children when their layouts are attached to it, so Qt deletes them
// with the panel.
TradePanel::TradePanel(std::function<const ScanResult*()> selected, QWidget* parent)
    : QFrame(parent), m_selected(std::move(selected))
{
    setObjectName(u"Card"_s);
    shadow(this, 24, 4, 80);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(10);

    auto* top = new QHBoxLayout;
    top->addWidget(role_caption(u"ANALYSE SELECTED TRADE"_s, u"section"_s));
    top->addSpacing(12);
    selection = new QLabel(u"Select a row to model a fill"_s);
    selection->setStyleSheet(u"color: %1;"_s.arg(T::TEXT_DIM));
    top->addWidget(selection);
    top->addStretch();
    result = new QLabel;
    result->setStyleSheet(u"color: %1; font-weight: 600;"_s.arg(T::ACCENT));
    top->addWidget(result);
    column->addLayout(top);

    auto* fields = new QHBoxLayout;
    fields->setSpacing(8);
    // Stacks a caption over an input, appends the pair to the given row and returns the input. The
    // accessible name is passed separately because the call and put rows show the same captions.
    const auto money_field = [](QHBoxLayout* row, const QString& caption, const QString& accessible) {
        auto* box = new QVBoxLayout;
        box->setSpacing(3);
        box->addWidget(role_caption(caption.toUpper(), u"hint"_s));
        auto* edit = new QLineEdit;
        edit->setPlaceholderText(u"0.00"_s);
        edit->setFixedWidth(108);
        edit->setAccessibleName(accessible);
        box->addWidget(edit);
        row->addLayout(box);
        return edit;
    };
    const auto side_label = [] {
        auto* label = role_caption(QString(), u"section"_s);
        // One width for both rows, so the put calendar's fields sit under the call's.
        label->setFixedWidth(label->fontMetrics().horizontalAdvance(u"CALL $00000.00"_s) + 8);
        label->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
        // Hidden until show_structure finds a row that needs a caption.
        label->hide();
        return label;
    };
    first_caption = side_label();
    fields->addWidget(first_caption);
    back_paid = money_field(fields, u"Back leg paid"_s, u"Back leg paid"_s);
    front_credit = money_field(fields, u"Front leg credit"_s, u"Front leg credit"_s);
    net_debit = money_field(fields, u"Net debit"_s, u"Net debit"_s);
    fields->addSpacing(6);
    fields->addWidget(separator(true));
    fields->addSpacing(6);
    fields->addWidget(role_caption(u"Lock"_s, u"hint"_s));
    lock_front = new QRadioButton(u"Front"_s);
    lock_back = new QRadioButton(u"Back"_s);
    // The explicit group holds the two locks together, so checking one releases the other.
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    for (QRadioButton* b : {lock_front, lock_back}) {
        b->setToolTip(u"Which leg keeps its price when you edit the net debit"_s);
        group->addButton(b);
        fields->addWidget(b);
    }
    // Starting with one lock on means apply_net has a leg to keep from the first edit.
    lock_front->setChecked(true);
    fields->addStretch();
    // The doubled ampersand shows as a single one; alone it would mark a keyboard shortcut.
    calculate = new QPushButton(u"Calculate && chart"_s);
    calculate->setProperty("variant", u"primary"_s);
    calculate->setIcon(make_icon(u"chart"_s, QColor(u"#06101f"_s), 16));
    fields->addWidget(calculate);
    add_position = new QPushButton(u"Add as position…"_s);
    fields->addWidget(add_position);
    column->addLayout(fields);

    put_row = new QWidget;
    // The style rule names this object so that the transparent background stays on the row and is
    // not inherited by its input fields.
    put_row->setObjectName(u"PutFills"_s);
    put_row->setStyleSheet(u"#PutFills { background: transparent; }"_s);
    auto* put_fields = new QHBoxLayout(put_row);
    put_fields->setContentsMargins(0, 0, 0, 0);
    put_fields->setSpacing(8);
    put_caption = side_label();
    // This caption can stay shown because the row around it is hidden as a whole.
    put_caption->show();
    put_fields->addWidget(put_caption);
    put_back_paid = money_field(put_fields, u"Back leg paid"_s, u"Put back leg paid"_s);
    put_front_credit = money_field(put_fields, u"Front leg credit"_s, u"Put front leg credit"_s);
    put_net_debit = money_field(put_fields, u"Net debit"_s, u"Put net debit"_s);
    put_fields->addStretch();
    put_row->hide();
    column->addWidget(put_row);

    // Under the fields; an empty row takes no room.
    auto* flags = new QHBoxLayout;
    flags->setSpacing(16);
    // Looping over the addresses of the members lets one body create the four labels and store
    // them.
    for (QLabel** flag : {&back_flag, &front_flag, &put_back_flag, &put_front_flag}) {
        *flag = new QLabel;
        (*flag)->setStyleSheet(u"color: %1;"_s.arg(T::WARNING));
        (*flag)->hide();
        flags->addWidget(*flag);
    }
    flags->addStretch();
    column->addLayout(flags);

    // make_risk_line fills in the label pointers; they are copied to members so that refresh_risk
    // can reach them after this local is gone.
    RiskLine line;
    QHBoxLayout* risk = make_risk_line(line);
    greeks = line.greeks;
    size_line = line.size;
    exit_line = line.exit;
    column->addLayout(risk);

    // textEdited fires for the user's typing and not for setText. That keeps the two rules apart:
    // a net debit written by fill_net does not start apply_net, nor the other way round.
    connect(back_paid, &QLineEdit::textEdited, this, &TradePanel::on_leg_edited);
    connect(front_credit, &QLineEdit::textEdited, this, &TradePanel::on_leg_edited);
    connect(net_debit, &QLineEdit::textEdited, this, &TradePanel::on_net_debit_edited);
    for (QLineEdit* edit : {put_back_paid, put_front_credit})
        connect(edit, &QLineEdit::textEdited, this,
                [this] { fill_net(put_back_paid, put_front_credit, put_net_debit); });
    connect(put_net_debit, &QLineEdit::textEdited, this, [this] {
        apply_net(put_net_debit, put_back_paid, put_front_credit, lock_front->isChecked(), lock_back->isChecked());
    });
    connect(calculate, &QPushButton::clicked, this, &TradePanel::calc_real_fwd_factor);
    for (QLineEdit* edit : {back_paid, front_credit, net_debit, put_back_paid, put_front_credit, put_net_debit})
        connect(edit, &QLineEdit::returnPressed, this, &TradePanel::calc_real_fwd_factor);
    // Typed or written by the net-debit rules alike.
    for (QLineEdit* edit : {back_paid, front_credit, put_back_paid, put_front_credit}) {
        // The net debit fields are left out, since flags, risk and staleness read the legs alone.
        // An edit of the net arrives here through the leg it moves.
        connect(edit, &QLineEdit::textChanged, this, &TradePanel::refresh_flags);
        connect(edit, &QLineEdit::textChanged, this, &TradePanel::refresh_result);
    }
    connect(add_position, &QPushButton::clicked, this, &TradePanel::add_as_position);
}

// Names the row and decides whether the typed prices still apply. m_setup is replaced even when
// the setup is unchanged, so it holds the latest row, and this happens before refresh_flags
// because the reading of the fields depends on it.
void TradePanel::show_selection(const ScanResult& row)
{
    // A row from before the scan kept its expirations has no dates to show.
    const QString dates = row.front_expiry.isEmpty() || row.back_expiry.isEmpty()
        ? QString()
        : row.front_expiry + u'/' + row.back_expiry + u"  ·  "_s;
    QString strikes = u"strike $"_s + fmt_fixed(row.strike, 2);
    // Tested first because this branch dereferences both sides of the row.
    if (trades_double(row))
        strikes = u"double  ·  call $"_s + fmt_fixed(row.call_side->strike, 2) + u" / put $"_s
            + fmt_fixed(row.put_side->strike, 2);
    else if (row.structure == Structure::Put)
        strikes = u"put strike $"_s + fmt_fixed(row.strike, 2);
    selection->setText(row.ticker + u"  ·  $"_s + fmt_fixed(row.price, 2) + u"  ·  "_s + strikes + u"  ·  "_s + dates
                       + QString::number(row.front_dte) + u"/"_s + QString::number(row.back_dte) + u" DTE"_s);
    selection->setToolTip(row.structure_note);
    if (!m_setup || !same_setup(*m_setup, row)) {
        // Another setup's prices would model this one wrongly.
        m_computed.reset();
        result->clear();
        for (QLineEdit* edit : {back_paid, front_credit, net_debit, put_back_paid, put_front_credit, put_net_debit})
            edit->clear();
    }
    m_setup = row;
    show_structure(row);
    refresh_flags();
}

void TradePanel::show_structure(const ScanResult& row)
{
    // Needs at least one calendar from traded_calendars, as front() has no meaning on an empty
    // list.
    const std::vector<CalendarSide> sides = traded_calendars(row);
    // A lone call calendar goes without a caption; a lone put and a double are labelled, so the
    // strike and right of the fields are plain.
    const bool captioned = sides.size() > 1 || sides.front().put;
    first_caption->setVisible(captioned);
    first_caption->setText(side_caption(sides.front()));
    put_row->setVisible(sides.size() > 1);
    if (sides.size() > 1)
        put_caption->setText(side_caption(sides[1]));
}

bool TradePanel::is_double() const
{
    // False until a row has been shown, which leaves the first two fields in use.
    return m_setup && trades_double(*m_setup);
}

std::vector<QLineEdit*> TradePanel::leg_fields() const
{
    // The order back, front, then put back, put front is a contract: typed_fills pairs neighbours
    // by it, and the staleness check compares position by position.
    if (is_double())
        return {back_paid, front_credit, put_back_paid, put_front_credit};
    return {back_paid, front_credit};
}

std::vector<std::optional<double>> TradePanel::leg_values() const
{
    std::vector<std::optional<double>> values;
    for (const QLineEdit* edit : leg_fields())
        values.push_back(field_value(edit));
    return values;
}

std::optional<std::vector<CalendarFill>> TradePanel::typed_fills() const
{
    // Walks the values in pairs, index 0 and 1 for the first calendar and 2 and 3 for the put. One
    // missing number voids the whole answer, so no caller sees half a double.
    const std::vector<std::optional<double>> values = leg_values();
    std::vector<CalendarFill> fills;
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
        if (!values[i] || !values[i + 1])
            return std::nullopt;
        // The pair is swapped on the way in, since CalendarFill takes the front credit before the
        // back price.
        fills.push_back({*values[i + 1], *values[i]});
    }
    return fills;
}

void TradePanel::set_risk_rules(std::function<RiskRules()> rules)
{
    // An empty function is accepted; refresh_risk then falls back to default rules.
    m_rules = std::move(rules);
    refresh_risk();
}

void TradePanel::refresh_risk()
{
    // Asks for the row afresh, so quotes that moved since the selection count. With no row the
    // three lines are blanked rather than left describing the previous one.
    const ScanResult* r = m_selected();
    if (!r) {
        for (QLabel* label : {greeks, size_line, exit_line})
            label->clear();
        return;
    }
    show_risk_line({greeks, size_line, exit_line}, *r, typed_fills(), m_rules ? m_rules() : RiskRules{}, false);
}

void TradePanel::refresh_flags()
{
    // Compares with the quotes of the row selected now, not with the copy in m_setup, so a live
    // re-price can raise or drop a flag without typing. The risk line is refreshed at the end,
    // which covers it for callers of this method too.
    const ScanResult* r = m_selected();
    const std::vector<CalendarSide> sides = r ? traded_calendars(*r) : std::vector<CalendarSide>();
    // An empty text also hides the label, so it takes no room in the layout.
    const auto show = [](QLabel* flag, const QString& text) {
        flag->setText(text);
        flag->setVisible(!text.isEmpty());
    };
    // A double names the calendar each leg belongs to.
    const QString first = sides.size() > 1 ? u"call "_s : QString();
    show(back_flag,
         sides.empty() ? QString()
                       : market_flag(first + u"back paid"_s, field_value(back_paid), sides[0].b_bid, sides[0].b_ask));
    show(front_flag,
         sides.empty()
             ? QString()
             : market_flag(first + u"front credit"_s, field_value(front_credit), sides[0].f_bid, sides[0].f_ask));
    // On a row with one calendar the put flags are emptied, which removes what a double may have
    // left.
    const bool two = sides.size() > 1;
    show(put_back_flag,
         two ? market_flag(u"put back paid"_s, field_value(put_back_paid), sides[1].b_bid, sides[1].b_ask) : QString());
    show(put_front_flag,
         two ? market_flag(u"put front credit"_s, field_value(put_front_credit), sides[1].f_bid, sides[1].f_ask)
             : QString());
    refresh_risk();
}

bool TradePanel::is_money_field(const QWidget* widget) const
{
    // A null widget is answered with false.
    return widget
        && (widget == back_paid || widget == front_credit || widget == net_debit || widget == put_back_paid
            || widget == put_front_credit || widget == put_net_debit);
}

void TradePanel::show_result(const QString& text, QLatin1String colour, const QString& detail)
{
    // Stores the leg values next to the text; they are the baseline that refresh_result measures
    // later edits against.
    m_computed = Computed{text, QString(colour), detail, leg_values()};
    refresh_result();
}

void TradePanel::refresh_result()
{
    if (!m_computed)
        return;
    // The comparison is by number, not by text: changing 5.0 to 5.00 leaves the result current,
    // and typing the old price back after a change makes it current again.
    const bool stale = leg_values() != m_computed->fields;
    result->setText(stale ? u"Stale: "_s + m_computed->text : m_computed->text);
    result->setToolTip(stale ? u"The fills have changed since this was calculated: press Enter to recalculate"_s
                             : m_computed->detail);
    result->setStyleSheet(u"color: %1; font-weight: 600;"_s.arg(stale ? QString(T::TEXT_MUTED) : m_computed->colour));
}

void TradePanel::on_leg_edited()
{
    fill_net(back_paid, front_credit, net_debit);
}

void TradePanel::on_net_debit_edited()
{
    apply_net(net_debit, back_paid, front_credit, lock_front->isChecked(), lock_back->isChecked());
}

// Checks selection, numbers and signs in turn, then solves, shows the factor and asks for the
// chart. Each failure returns before the chart request, so a chart belongs to prices that solved.
void TradePanel::calc_real_fwd_factor()
{
    const ScanResult* r = m_selected();
    if (!r) {
        show_message(window(), QMessageBox::Warning, u"No Selection"_s, u"Select a trade row first."_s);
        return;
    }
    const bool two = is_double();
    const std::optional<std::vector<CalendarFill>> fills = typed_fills();
    if (!fills) {
        show_message(window(), QMessageBox::Warning, u"Invalid Input"_s,
                     two ? u"Enter numeric values for all four prices."_s : u"Enter numeric values for both prices."_s);
        return;
    }
    // Zero is refused along with negative prices.
    const bool positive = std::all_of(fills->begin(), fills->end(),
                                      [](const CalendarFill& f) { return f.back_paid > 0.0 && f.front_credit > 0.0; });
    if (!positive) {
        show_message(window(), QMessageBox::Warning, u"Invalid Input"_s,
                     two ? u"All four prices must be positive."_s : u"Both prices must be positive."_s);
        return;
    }
    const std::vector<CalendarSide> sides = traded_calendars(*r);
    // The fields follow the setup named last; a row not named yet has none to read.
    if (sides.size() != fills->size())
        return;
    const std::vector<std::optional<CalendarIVs>> solved = solve_side_fills(*r, sides, *fills);
    // Finds the first calendar without a solution. When both fail, the message names the call.
    const auto unsolved = std::find(solved.begin(), solved.end(), std::nullopt);
    if (unsolved != solved.end()) {
        const QString which = !two       ? QString()
            : unsolved == solved.begin() ? u" (call calendar)"_s
                                         : u" (put calendar)"_s;
        show_result(u"Cannot compute — negative forward variance"_s + which, T::NEGATIVE);
        return;
    }
    const auto figures = [](const CalendarIVs& ivs) -> QString {
        return u"F "_s + pct1(ivs.front_iv) + u"%  ·  B "_s + pct1(ivs.back_iv) + u"%  ·  Fwd "_s + pct1(ivs.fwd_iv)
            + u'%';
    };
    // Dereferencing is sound from here on: the search above found no empty entry.
    const CalendarIVs& first = *solved.front();
    if (two) {
        const CalendarIVs& put = *solved[1];
        // A double gets the positive colour when both factors are at least zero; a call at 0.12
        // with a put at -0.03 shows as negative.
        show_result(u"Real fwd factor call "_s + fmt_pct_signed(first.fwd_factor) + u"  ·  put "_s
                        + fmt_pct_signed(put.fwd_factor) + u"   (debit "_s + fmt_money(fills_debit(*fills)) + u')',
                    first.fwd_factor >= 0.0 && put.fwd_factor >= 0.0 ? T::POSITIVE : T::NEGATIVE,
                    u"Call: "_s + figures(first) + u"\nPut: "_s + figures(put));
    } else {
        show_result(u"Real fwd factor "_s + fmt_pct_signed(first.fwd_factor) + u"   ("_s + figures(first) + u')',
                    first.fwd_factor >= 0.0 ? T::POSITIVE : T::NEGATIVE);
    }

    // The main chart values describe the first calendar, and put_side is filled for a double
    // alone, so its presence tells the receiver which kind it has.
    const CalendarFill& fill = fills->front();
    ChartValues values;
    values.ticker = r->ticker;
    values.price = r->price;
    values.strike = sides.front().strike;
    values.right = side_right(sides.front());
    values.front_dte = r->front_dte;
    values.back_dte = r->back_dte;
    values.back_paid = fill.back_paid;
    values.front_credit = fill.front_credit;
    values.back_iv = first.back_iv;
    values.fwd_iv = first.fwd_iv;
    values.front_iv = first.front_iv;
    if (two) {
        const CalendarIVs& put = *solved[1];
        values.put_side = PricedCalendar{
            sides[1].strike, OptionRight::Put, (*fills)[1].front_credit, (*fills)[1].back_paid, put.front_iv,
            put.back_iv,     put.fwd_iv};
    }
    Q_EMIT chartRequested(values);
}

void TradePanel::add_as_position()
{
    const ScanResult* r = m_selected();
    if (!r) {
        show_message(window(), QMessageBox::Warning, u"No Selection"_s, u"Select a trade row first."_s);
        return;
    }
    // Unlike the calculation, this does not insist on a full set of numbers. Each text is
    // converted on its own, so a field left empty does not stop the request.
    Q_EMIT addPositionRequested(position_from_row(*r, fill_value(back_paid->text()), fill_value(front_credit->text()),
                                                  fill_value(put_back_paid->text()),
                                                  fill_value(put_front_credit->text())));
}

} // namespace kestrive
