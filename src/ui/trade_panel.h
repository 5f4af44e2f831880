#pragma once
// The card under the scan results that models a fill of the selected row:
// two leg prices and the net debit kept in step, then the real forward factor
// and a P/L chart of it.

#include "core/data_models.h"

#include <QFrame>

#include <functional>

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

    // Names the newly selected row and clears the last result.
    void show_selection(const ScanResult& row);
    void on_leg_edited();
    void on_net_debit_edited();
    void calc_real_fwd_factor();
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
    QPushButton* add_position = nullptr;

Q_SIGNALS:
    void chartRequested(const ChartValues& values);
    void addPositionRequested(const kestrive::Position& prefill);

private:
    std::function<const ScanResult*()> m_selected;
};

} // namespace kestrive
