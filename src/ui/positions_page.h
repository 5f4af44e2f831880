#pragma once
// The Positions page: hand-entered calendar positions with live P/L and the
// running total. The rows' live side is PositionsLive's; P/L charts are the
// window's, asked for by signal.

#include "core/data_models.h"

#include <QWidget>

#include <optional>
#include <utility>

class QLabel;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;

namespace kestrive {

class ElidedLabel;
class FrozenTableView;
class PositionsLive;
class PositionsModel;
class ViewHeader;
struct ChartValues;

// The page's widgets, for its own code and for tests.
struct PositionsViewWidgets {
    QPushButton* add = nullptr;
    QPushButton* edit = nullptr;
    QPushButton* remove = nullptr;
    QPushButton* chart = nullptr;
    QPushButton* import = nullptr;
    QPushButton* reconnect = nullptr;
    ElidedLabel* status = nullptr;
    QLabel* total = nullptr;
    // The book's delta, theta and vega beside the total.
    QLabel* greeks = nullptr;
    QSortFilterProxyModel* proxy = nullptr;
    FrozenTableView* table = nullptr;
    QLabel* hint = nullptr;
    // Shown while positions.json cannot be saved.
    QLabel* save_error = nullptr;
};

class PositionsPage : public QWidget {
    Q_OBJECT
public:
    PositionsPage(PositionsModel* model, PositionsLive* live, QWidget* parent = nullptr);

    const PositionsViewWidgets& widgets() const { return m_pos; }
    ViewHeader* header() const { return m_header; }

    void pos_add();
    // The Add dialog pre-filled with `prefill` (a scan row's setup); on
    // confirmation the position is added as pos_add adds one.
    void add_prefilled(const Position& prefill);
    void pos_edit();
    void pos_remove();
    void pos_chart();
    // Previews the calendars open in the signed-in accounts and adds the chosen ones.
    void pos_import();
    // The context menu's alert: asks for a level (percent) for the selected position.
    void pos_alert_prompt();
    // The selected position and its source row; nothing and -1 without a selection.
    std::pair<std::optional<Position>, int> selected_position() const;
    void update_positions_total();

Q_SIGNALS:
    void chartRequested(const ChartValues& values);

private:
    void show_save_state(const QString& problem);
    // The actions on one position are enabled only while a row is selected.
    void update_selection_actions();
    void add_from_dialog(const std::optional<Position>& prefill);

    PositionsModel* m_model;
    PositionsLive* m_live;
    ViewHeader* m_header = nullptr;
    PositionsViewWidgets m_pos;
};

} // namespace kestrive
