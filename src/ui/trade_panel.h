#pragma once
// The card under the scan results that models a fill of the selected row:
// two leg prices and the net debit kept in step, then the real forward factor
// and a P/L chart of it. A double calendar has a second row of the same three
// fields for its put calendar, each row kept in step by the same lock. A fill belongs to one setup: choosing another
// clears it; a leg price outside that leg's live market is flagged, and a result the fields no longer match reads as
// stale until it is recalculated.

#include "core/data_models.h"
#include "core/risk_display.h"
#include "core/structure_pl.h"

#include <QFrame>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kestrive {

struct ChartValues;

class TradePanel : public QFrame {
    Q_OBJECT
public:
    // `selected` answers the row the table has selected now, or null.
    explicit TradePanel(std::function<const ScanResult*()> selected, QWidget* parent = nullptr);

    // Names the newly selected row; another setup than the last one (ticker,
    // strike or expirations) clears the fields and the result.
    void show_selection(const ScanResult& row);
    void on_leg_edited();
    void on_net_debit_edited();
    void calc_real_fwd_factor();
    // Checks the typed legs against the selected row's quotes as they are now.
    void refresh_flags();
    bool is_money_field(const QWidget* widget) const;
    // The selected row's setup with the fills typed here (mids where a field holds no number).
    void add_as_position();
    // Where the size and exit lines take the trader's rules from; read at every refresh.
    void set_risk_rules(std::function<RiskRules()> rules);
    // The greeks, size and exit lines for the typed fills and the row as it is now.
    void refresh_risk();

    QLabel* selection = nullptr;
    QLabel* result = nullptr;
    QLineEdit* back_paid = nullptr;
    QLineEdit* front_credit = nullptr;
    QLineEdit* net_debit = nullptr;
    // A double's put calendar; hidden on other rows.
    QLineEdit* put_back_paid = nullptr;
    QLineEdit* put_front_credit = nullptr;
    QLineEdit* put_net_debit = nullptr;
    QWidget* put_row = nullptr;
    // "CALL $105.00" before the first row of a put or double row, "PUT $95.00"
    // before the second; hidden on a call row.
    QLabel* first_caption = nullptr;
    QLabel* put_caption = nullptr;
    QRadioButton* lock_front = nullptr;
    QRadioButton* lock_back = nullptr;
    QPushButton* calculate = nullptr;
    // "back paid $X is outside $A–$B"; hidden while the leg is in its market.
    QLabel* back_flag = nullptr;
    QLabel* front_flag = nullptr;
    QLabel* put_back_flag = nullptr;
    QLabel* put_front_flag = nullptr;
    QPushButton* add_position = nullptr;
    // Per contract at the typed fills: "Delta … · Theta …/day · Vega …".
    QLabel* greeks = nullptr;
    // "Size: N contracts · max loss $X", or why there is none.
    QLabel* size_line = nullptr;
    // "Exit by Thu 2026-12-17".
    QLabel* exit_line = nullptr;

Q_SIGNALS:
    void chartRequested(const ChartValues& values);
    void addPositionRequested(const kestrive::Position& prefill);

private:
    // The last result and the typed texts it was computed from.
    struct Computed {
        QString text;
        QString colour;
        QString detail; // the tooltip while it is current
        std::vector<std::optional<double>> fields;
    };

    void refresh_result();
    void show_result(const QString& text, QLatin1String colour, const QString& detail = {});
    // The price fields in use for the selected setup: back, front per calendar.
    std::vector<QLineEdit*> leg_fields() const;
    std::vector<std::optional<double>> leg_values() const;
    // One fill per calendar of the setup; none while a field holds no number.
    std::optional<std::vector<CalendarFill>> typed_fills() const;
    bool is_double() const;
    void show_structure(const ScanResult& row);

    std::function<const ScanResult*()> m_selected;
    std::optional<ScanResult> m_setup; // the row the fields were typed for
    std::optional<Computed> m_computed;
    std::function<RiskRules()> m_rules;
};

} // namespace kestrive
