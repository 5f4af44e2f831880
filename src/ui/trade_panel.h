#pragma once
// The card under the scan results that models a fill of the selected row:
// two leg prices and the net debit kept in step, then the real forward factor
// and a P/L chart of it. A fill belongs to one setup: choosing another clears
// it; a leg price outside that leg's live market is flagged, and a result the
// fields no longer match reads as stale until it is recalculated.

#include "core/data_models.h"

#include <QFrame>

#include <functional>
#include <optional>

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

    QLabel* selection = nullptr;
    QLabel* result = nullptr;
    QLineEdit* back_paid = nullptr;
    QLineEdit* front_credit = nullptr;
    QLineEdit* net_debit = nullptr;
    QRadioButton* lock_front = nullptr;
    QRadioButton* lock_back = nullptr;
    QPushButton* calculate = nullptr;
    // "back paid $X is outside $A–$B"; hidden while the leg is in its market.
    QLabel* back_flag = nullptr;
    QLabel* front_flag = nullptr;
    QPushButton* add_position = nullptr;

Q_SIGNALS:
    void chartRequested(const ChartValues& values);
    void addPositionRequested(const kestrive::Position& prefill);

private:
    // The last result and the fills it was computed from.
    struct Computed {
        QString text;
        QString colour;
        double back_paid = 0.0;
        double front_credit = 0.0;
    };

    void refresh_result();
    void show_result(const QString& text, QLatin1String colour, double back, double front);

    std::function<const ScanResult*()> m_selected;
    std::optional<ScanResult> m_setup; // the row the fields were typed for
    std::optional<Computed> m_computed;
};

} // namespace kestrive
