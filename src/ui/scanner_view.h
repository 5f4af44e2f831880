#pragma once
// The Scanner page's widgets and the trade panel below its table. The page's
// behaviour lives in MainWindow (scanner_view.cpp); this only names the parts.

#include <QString>

class QCheckBox;
class QCompleter;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSortFilterProxyModel;
class QStackedWidget;
class QTableView;

namespace kestrive {

class Spinner;

inline const QString LIVE_NEUTRAL = QStringLiteral("neutral");
inline const QString LIVE_ON = QStringLiteral("live");
inline const QString LIVE_ERROR = QStringLiteral("error");
// Connected, but the feed has been silent long enough that its quotes may be frozen.
inline const QString LIVE_STALE = QStringLiteral("stale");

struct ScannerUi {
    // Header actions.
    QLineEdit* search = nullptr;
    QCompleter* completer = nullptr;
    QPushButton* clear = nullptr;
    QPushButton* search_button = nullptr;
    QPushButton* filters = nullptr;
    QPushButton* run = nullptr;

    // Action bar.
    Spinner* spinner = nullptr;
    QLabel* status = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* filter_badge = nullptr;
    QLabel* live_badge = nullptr;
    QCheckBox* live_resort = nullptr;
    QString live_state = LIVE_NEUTRAL;
    // A failed or empty targeted search left its message on the empty-state page.
    bool keep_empty_message = false;

    // Results area.
    QSortFilterProxyModel* proxy = nullptr;
    QStackedWidget* results_stack = nullptr;
    QTableView* table = nullptr;
    QLabel* empty_state = nullptr;

    // Trade panel.
    QFrame* trade_panel = nullptr;
    QLabel* selection = nullptr;
    QLabel* result = nullptr;
    QLineEdit* back_paid = nullptr;
    QLineEdit* front_credit = nullptr;
    QLineEdit* net_debit = nullptr;
    QRadioButton* lock_front = nullptr;
    QRadioButton* lock_back = nullptr;
    QPushButton* calculate = nullptr;
};

} // namespace kestrive
