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

    connect(back_paid, &QLineEdit::textEdited, this, &TradePanel::on_leg_edited);
    connect(front_credit, &QLineEdit::textEdited, this, &TradePanel::on_leg_edited);
    connect(net_debit, &QLineEdit::textEdited, this, &TradePanel::on_net_debit_edited);
    connect(calculate, &QPushButton::clicked, this, &TradePanel::calc_real_fwd_factor);
    connect(add_position, &QPushButton::clicked, this, &TradePanel::add_as_position);
}

void TradePanel::show_selection(const ScanResult& row)
{
    selection->setText(row.ticker + u"  ·  $"_s + fmt_fixed(row.price, 2) + u"  ·  strike $"_s
                       + fmt_fixed(row.strike, 2) + u"  ·  "_s + QString::number(row.front_dte) + u"/"_s
                       + QString::number(row.back_dte) + u" DTE"_s);
    result->clear();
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
        result->setText(u"Cannot compute — negative forward variance"_s);
        result->setStyleSheet(u"color: %1; font-weight: 600;"_s.arg(T::NEGATIVE));
        return;
    }
    result->setText(u"Real fwd factor "_s + fmt_pct_signed(ivs->fwd_factor) + u"   (F "_s + pct1(ivs->front_iv)
                    + u"%  ·  B "_s + pct1(ivs->back_iv) + u"%  ·  Fwd "_s + pct1(ivs->fwd_iv) + u"%)"_s);
    result->setStyleSheet(u"color: %1; font-weight: 600;"_s.arg(ivs->fwd_factor >= 0.0 ? T::POSITIVE : T::NEGATIVE));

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
