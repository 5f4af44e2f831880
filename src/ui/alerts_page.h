#pragma once
// The Alerts page: every forward-factor alert raised in this session, newest
// first, with how many the trader has not looked at yet; and the banner that
// announces an alert inside the window when the desktop cannot.

#include "core/ff_alerts.h"

#include <QAbstractTableModel>
#include <QFrame>
#include <QTimer>
#include <QWidget>

#include <deque>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTableView;

namespace kestrive {

class ViewHeader;

// The list keeps this many alerts; older ones drop off the end.
inline constexpr int ALERT_LIST_MAX = 500;
// How long the in-window banner stays when nobody dismisses it.
inline constexpr int ALERT_BANNER_MS = 15000;

// A read-only table of alerts, newest in row 0; times in New York.
class AlertsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { TIME = 0, KIND, TICKER, SETUP, LEVEL, VALUE, COLUMN_COUNT };

    explicit AlertsModel(QObject* parent = nullptr);

    // At the top; the oldest goes once the list holds ALERT_LIST_MAX.
    void add(const FfAlertEvent& alert);
    void clear();
    const std::deque<FfAlertEvent>& entries() const { return m_entries; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::deque<FfAlertEvent> m_entries;
};

// "2026-12-15 10:00:00": a moment as New York wall-clock time, for a column headed "(ET)".
QString et_time_text(const QDateTime& moment);

class AlertsPage : public QWidget {
    Q_OBJECT
public:
    explicit AlertsPage(QWidget* parent = nullptr);

    // Adds to the list; it counts as unseen unless the page is being viewed.
    void add_alert(const FfAlertEvent& alert);
    // The window tells the page whether it is the one shown; showing it sees every alert.
    void set_viewing(bool viewing);
    void clear_alerts();
    int unseen() const { return m_unseen; }

    AlertsModel* model() const { return m_model; }
    QTableView* table() const { return m_table; }
    QPushButton* clear_button() const { return m_clear; }
    QLabel* empty_label() const { return m_empty; }
    ViewHeader* header() const { return m_header; }

Q_SIGNALS:
    void unseenChanged(int count);

private:
    void set_unseen(int count);
    void refresh_state();

    AlertsModel* m_model = nullptr;
    ViewHeader* m_header = nullptr;
    QStackedWidget* m_stack = nullptr;
    QTableView* m_table = nullptr;
    QLabel* m_empty = nullptr;
    QPushButton* m_clear = nullptr;
    bool m_viewing = false;
    int m_unseen = 0;
};

// A bar across the top of the window with the latest alert; it goes by itself
// after ALERT_BANNER_MS or when dismissed.
class AlertBanner : public QFrame {
    Q_OBJECT
public:
    explicit AlertBanner(QWidget* parent = nullptr);

    void show_alert(const QString& title, const QString& text);
    void dismiss();

    QLabel* title_label() const { return m_title; }
    QLabel* text_label() const { return m_text; }
    QPushButton* view_button() const { return m_view; }
    QPushButton* dismiss_button() const { return m_dismiss; }
    const QTimer& timer() const { return m_timer; }

Q_SIGNALS:
    // "View alerts" was clicked.
    void viewRequested();

private:
    QLabel* m_title = nullptr;
    QLabel* m_text = nullptr;
    QPushButton* m_view = nullptr;
    QPushButton* m_dismiss = nullptr;
    QTimer m_timer;
};

} // namespace kestrive
