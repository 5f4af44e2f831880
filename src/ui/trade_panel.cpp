#include "ui/trade_panel.h"

#include "core/pricing.h"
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

QString pct1(double fraction)
{
    return fmt_fixed(fraction * 100.0, 1);
}

QLabel* role_caption(const QString& text, const QString& role)
{
    auto* label = new QLabel(text);
    label->setProperty("role", role);
    return label;
}

// One contract on the same chain dates: a live re-price or a reload of the
// table keeps it, another ticker, strike or expiration does not.
bool same_setup(const ScanResult& a, const ScanResult& b)
{
    const bool dated = !a.front_expiry.isEmpty() || !b.front_expiry.isEmpty();
    return a.ticker == b.ticker && std::abs(a.strike - b.strike) < 1e-9 && a.front_expiry == b.front_expiry
        && a.back_expiry == b.back_expiry && a.front_sym == b.front_sym && a.back_sym == b.back_sym
        && (dated || (a.front_dte == b.front_dte && a.back_dte == b.back_dte));
}

// "back paid $0.41 is outside $28.75–$30.75", or empty while the typed price is
// within the leg's bid–ask (or the leg has no market to compare with).
QString market_flag(const QString& leg, std::optional<double> typed, double bid, double ask)
{
    const double low = std::min(bid, ask);
    const double high = std::max(bid, ask);
    if (!typed || high <= 0.0 || (*typed >= low - 1e-9 && *typed <= high + 1e-9))
        return {};
    return leg + u' ' + fmt_money(typed) + u" is outside "_s + fmt_money(low) + u"–"_s + fmt_money(high);
}

} // namespace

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
    const auto money_field = [fields](const QString& caption) {
        auto* box = new QVBoxLayout;
        box->setSpacing(3);
        box->addWidget(role_caption(caption.toUpper(), u"hint"_s));
        auto* edit = new QLineEdit;
        edit->setPlaceholderText(u"0.00"_s);
        edit->setFixedWidth(108);
        edit->setAccessibleName(caption);
        box->addWidget(edit);
        fields->addLayout(box);
        return edit;
    };
    back_paid = money_field(u"Back leg paid"_s);
    front_credit = money_field(u"Front leg credit"_s);
    net_debit = money_field(u"Net debit"_s);
    fields->addSpacing(6);
    fields->addWidget(separator(true));
    fields->addSpacing(6);
    fields->addWidget(role_caption(u"Lock"_s, u"hint"_s));
    lock_front = new QRadioButton(u"Front"_s);
    lock_back = new QRadioButton(u"Back"_s);
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    for (QRadioButton* b : {lock_front, lock_back}) {
        b->setToolTip(u"Which leg keeps its price when you edit the net debit"_s);
        group->addButton(b);
        fields->addWidget(b);
    }
    lock_front->setChecked(true);
    fields->addStretch();
    calculate = new QPushButton(u"Calculate && chart"_s);
    calculate->setProperty("variant", u"primary"_s);
    calculate->setIcon(make_icon(u"chart"_s, QColor(u"#06101f"_s), 16));
    fields->addWidget(calculate);
    add_position = new QPushButton(u"Add as position…"_s);
    fields->addWidget(add_position);
    column->addLayout(fields);

    // Under the fields; an empty row takes no room.
    auto* flags = new QHBoxLayout;
    flags->setSpacing(16);
    for (QLabel** flag : {&back_flag, &front_flag}) {
        *flag = new QLabel;
        (*flag)->setStyleSheet(u"color: %1;"_s.arg(T::WARNING));
        (*flag)->hide();
        flags->addWidget(*flag);
    }
    flags->addStretch();
    column->addLayout(flags);

    connect(back_paid, &QLineEdit::textEdited, this, &TradePanel::on_leg_edited);
    connect(front_credit, &QLineEdit::textEdited, this, &TradePanel::on_leg_edited);
    connect(net_debit, &QLineEdit::textEdited, this, &TradePanel::on_net_debit_edited);
    connect(calculate, &QPushButton::clicked, this, &TradePanel::calc_real_fwd_factor);
    for (QLineEdit* edit : {back_paid, front_credit, net_debit})
        connect(edit, &QLineEdit::returnPressed, this, &TradePanel::calc_real_fwd_factor);
    // Typed or written by the net-debit rules alike.
    for (QLineEdit* edit : {back_paid, front_credit}) {
        connect(edit, &QLineEdit::textChanged, this, &TradePanel::refresh_flags);
        connect(edit, &QLineEdit::textChanged, this, &TradePanel::refresh_result);
    }
    connect(add_position, &QPushButton::clicked, this, &TradePanel::add_as_position);
}

void TradePanel::show_selection(const ScanResult& row)
{
    // A row from before the scan kept its expirations has no dates to show.
    const QString dates = row.front_expiry.isEmpty() || row.back_expiry.isEmpty()
        ? QString()
        : row.front_expiry + u'/' + row.back_expiry + u"  ·  "_s;
    selection->setText(row.ticker + u"  ·  $"_s + fmt_fixed(row.price, 2) + u"  ·  strike $"_s
                       + fmt_fixed(row.strike, 2) + u"  ·  "_s + dates + QString::number(row.front_dte) + u"/"_s
                       + QString::number(row.back_dte) + u" DTE"_s);
    if (!m_setup || !same_setup(*m_setup, row)) {
        // Another setup's prices would model this one wrongly.
        m_computed.reset();
        result->clear();
        for (QLineEdit* edit : {back_paid, front_credit, net_debit})
            edit->clear();
    }
    m_setup = row;
    refresh_flags();
}

void TradePanel::refresh_flags()
{
    const ScanResult* r = m_selected();
    const QString back = r ? market_flag(u"back paid"_s, field_value(back_paid), r->b_bid, r->b_ask) : QString();
    const QString front = r ? market_flag(u"front credit"_s, field_value(front_credit), r->f_bid, r->f_ask) : QString();
    back_flag->setText(back);
    back_flag->setVisible(!back.isEmpty());
    front_flag->setText(front);
    front_flag->setVisible(!front.isEmpty());
}

bool TradePanel::is_money_field(const QWidget* widget) const
{
    return widget && (widget == back_paid || widget == front_credit || widget == net_debit);
}

void TradePanel::show_result(const QString& text, QLatin1String colour, double back, double front)
{
    m_computed = Computed{text, QString(colour), back, front};
    refresh_result();
}

void TradePanel::refresh_result()
{
    if (!m_computed)
        return;
    const bool stale =
        field_value(back_paid) != m_computed->back_paid || field_value(front_credit) != m_computed->front_credit;
    result->setText(stale ? u"Stale: "_s + m_computed->text : m_computed->text);
    result->setToolTip(stale ? u"The fills have changed since this was calculated: press Enter to recalculate"_s
                             : QString());
    result->setStyleSheet(u"color: %1; font-weight: 600;"_s.arg(stale ? QString(T::TEXT_MUTED) : m_computed->colour));
}

void TradePanel::on_leg_edited()
{
    const auto back = field_value(back_paid);
    const auto front = field_value(front_credit);
    if (back && front)
        net_debit->setText(fmt_fixed(*back - *front, 2));
}

void TradePanel::on_net_debit_edited()
{
    const auto net = field_value(net_debit);
    if (!net)
        return;
    if (lock_front->isChecked()) {
        if (const auto front = field_value(front_credit))
            back_paid->setText(fmt_fixed(*net + *front, 2));
    } else if (lock_back->isChecked()) {
        if (const auto back = field_value(back_paid))
            front_credit->setText(fmt_fixed(*back - *net, 2));
    }
}

void TradePanel::calc_real_fwd_factor()
{
    const ScanResult* r = m_selected();
    if (!r) {
        show_message(window(), QMessageBox::Warning, u"No Selection"_s, u"Select a trade row first."_s);
        return;
    }
    const auto back = field_value(back_paid);
    const auto front = field_value(front_credit);
    if (!back || !front) {
        show_message(window(), QMessageBox::Warning, u"Invalid Input"_s, u"Enter numeric values for both prices."_s);
        return;
    }
    if (*back <= 0.0 || *front <= 0.0) {
        show_message(window(), QMessageBox::Warning, u"Invalid Input"_s, u"Both prices must be positive."_s);
        return;
    }
    const auto ivs = solve_fills(r->price, r->strike, r->front_dte, r->back_dte, *front, *back);
    if (!ivs) {
        show_result(u"Cannot compute — negative forward variance"_s, T::NEGATIVE, *back, *front);
        return;
    }
    show_result(u"Real fwd factor "_s + fmt_pct_signed(ivs->fwd_factor) + u"   (F "_s + pct1(ivs->front_iv)
                    + u"%  ·  B "_s + pct1(ivs->back_iv) + u"%  ·  Fwd "_s + pct1(ivs->fwd_iv) + u"%)"_s,
                ivs->fwd_factor >= 0.0 ? T::POSITIVE : T::NEGATIVE, *back, *front);

    ChartValues values;
    values.ticker = r->ticker;
    values.price = r->price;
    values.strike = r->strike;
    values.front_dte = r->front_dte;
    values.back_dte = r->back_dte;
    values.back_paid = *back;
    values.front_credit = *front;
    values.back_iv = ivs->back_iv;
    values.fwd_iv = ivs->fwd_iv;
    values.front_iv = ivs->front_iv;
    Q_EMIT chartRequested(values);
}

void TradePanel::add_as_position()
{
    const ScanResult* r = m_selected();
    if (!r) {
        show_message(window(), QMessageBox::Warning, u"No Selection"_s, u"Select a trade row first."_s);
        return;
    }
    Q_EMIT addPositionRequested(position_from_row(*r, fill_value(back_paid->text()), fill_value(front_credit->text())));
}

} // namespace kestrive
