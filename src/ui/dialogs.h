#pragma once

#include "core/data_models.h"
#include "scan/chain_selection.h"

#include <QDialog>
#include <QFuture>
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace kestrive {

// Every warning and information box of the UI goes through show_message, so a
// test can take the texts instead of a modal box appearing.
using MessageBoxHook =
    std::function<void(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)>;
void set_message_box_hook(MessageBoxHook hook); // an empty hook restores real boxes
void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);

// The open-file picker, replaceable for the same reason.
using FilePickerHook =
    std::function<QString(QWidget* parent, const QString& title, const QString& dir, const QString& filter)>;
void set_file_picker_hook(FilePickerHook hook);
// The save-file picker: `path` is the suggested file; empty when cancelled.
using SaveFilePickerHook =
    std::function<QString(QWidget* parent, const QString& title, const QString& path, const QString& filter)>;
void set_save_file_picker_hook(SaveFilePickerHook hook);
QString pick_save_file(QWidget* parent, const QString& title, const QString& path, const QString& filter);

// Small building blocks shared by the dialogs and views.
QLabel* hint_label(const QString& text);
QLabel* section_caption(const QString& text);
QVBoxLayout* title_block(const QString& title, const QString& subtitle = {});

// Shortest exact decimal form of a double, never an exponent: 150.0, 1.25, 0.00001.
QString shortest_decimal(double value);

class FiltersDialog : public QDialog {
    Q_OBJECT
public:
    explicit FiltersDialog(const nlohmann::ordered_json& settings, QWidget* parent = nullptr);

    // The updated copy (already saved) after acceptance.
    const nlohmann::ordered_json& settings() const { return m_settings; }

    // Controls, for the window that embeds the dialog and for tests.
    QLineEdit* csv_edit() const { return m_csv; }
    QSpinBox* front_dte_spin() const { return m_front_dte; }
    QSpinBox* front_flex_spin() const { return m_front_flex; }
    QSpinBox* back_dte_spin() const { return m_back_dte; }
    QSpinBox* back_flex_spin() const { return m_back_flex; }
    QComboBox* iv_method_combo() const { return m_iv_method; }
    // Call, put or double calendars; each item's data is its settings word.
    QComboBox* structure_combo() const { return m_structure; }
    // The expiration pairs scanned besides the target DTEs above.
    QListWidget* pairs_list() const { return m_pairs; }
    QSpinBox* pair_front_spin() const { return m_pair_front; }
    QSpinBox* pair_back_spin() const { return m_pair_back; }
    QPushButton* add_pair_button() const { return m_add_pair; }
    QPushButton* remove_pair_button() const { return m_remove_pair; }
    const std::vector<DtePair>& extra_pairs() const { return m_extra_pairs; }
    QDoubleSpinBox* min_price_spin() const { return m_min_price; }
    QLineEdit* market_cap_edit() const { return m_market_cap; }
    QLineEdit* min_fwd_factor_edit() const { return m_min_fwd_factor; }
    QLineEdit* max_leg_spread_edit() const { return m_max_leg_spread; }
    QLineEdit* min_open_interest_edit() const { return m_min_open_interest; }
    QCheckBox* filter_check(const QString& key) const;
    QSpinBox* ticker_ttl_spin() const { return m_ticker_ttl; }
    QSpinBox* chain_ttl_spin() const { return m_chain_ttl; }
    QPushButton* browse_button() const { return m_browse; }
    QPushButton* clear_cache_button() const { return m_clear_cache; }
    QPushButton* save_button() const { return m_save; }
    QCheckBox* alert_check() const { return m_alert; }
    QDoubleSpinBox* alert_spin() const { return m_alert_level; }
    QCheckBox* alert_sound_check() const { return m_alert_sound; }

private:
    void _browse();
    void _refresh_cache();
    // Adds the pair in the spin boxes, or says why it cannot be added.
    void _add_pair();
    void _remove_pair();
    void _save();

    nlohmann::ordered_json m_settings;
    QLineEdit* m_csv = nullptr;
    QSpinBox* m_front_dte = nullptr;
    QSpinBox* m_front_flex = nullptr;
    QSpinBox* m_back_dte = nullptr;
    QSpinBox* m_back_flex = nullptr;
    QComboBox* m_iv_method = nullptr;
    QComboBox* m_structure = nullptr;
    QListWidget* m_pairs = nullptr;
    QSpinBox* m_pair_front = nullptr;
    QSpinBox* m_pair_back = nullptr;
    QPushButton* m_add_pair = nullptr;
    QPushButton* m_remove_pair = nullptr;
    std::vector<DtePair> m_extra_pairs;
    QDoubleSpinBox* m_min_price = nullptr;
    QLineEdit* m_market_cap = nullptr;
    QLineEdit* m_min_fwd_factor = nullptr;
    QLineEdit* m_max_leg_spread = nullptr;
    QLineEdit* m_min_open_interest = nullptr;
    std::vector<std::pair<QString, QCheckBox*>> m_filters;
    QSpinBox* m_ticker_ttl = nullptr;
    QSpinBox* m_chain_ttl = nullptr;
    QCheckBox* m_alert = nullptr;
    QDoubleSpinBox* m_alert_level = nullptr;
    QCheckBox* m_alert_sound = nullptr;
    QPushButton* m_browse = nullptr;
    QPushButton* m_clear_cache = nullptr;
    QPushButton* m_save = nullptr;
};

// A money field's value: a finite number, else none.
std::optional<double> fill_value(const QString& text);

// A new position from a scan row, for the trader to confirm: the row's ticker,
// strike and expirations, the fills given (each leg's mid, to 4 decimals, where
// none is given) and one contract. A put row gives a put calendar; a double
// gives its call calendar in the usual fields and its put calendar in the
// put ones.
Position position_from_row(const ScanResult& row, std::optional<double> back_paid = std::nullopt,
                           std::optional<double> front_credit = std::nullopt,
                           std::optional<double> put_back_paid = std::nullopt,
                           std::optional<double> put_front_credit = std::nullopt);

// Starts fetching a ticker's chain choices off the GUI thread; none without a session.
using ChainLookup = std::function<std::optional<QFuture<ChainChoices>>(const QString& ticker)>;

inline constexpr int TICKER_LOOKUP_DEBOUNCE_MS = 500;

class PositionDialog : public QDialog {
    Q_OBJECT
public:
    // With a lookup, the expirations and the strike are offered from the
    // ticker's chain once it is known; without one they are free text.
    explicit PositionDialog(std::optional<Position> existing = std::nullopt, QWidget* parent = nullptr,
                            ChainLookup lookup = {});
    // Cancels a chain fetch still running.
    ~PositionDialog() override;

    // Fills a new position's fields for the trader to confirm or adjust.
    void prefill(const Position& position);

    // The new record after acceptance; none otherwise.
    const std::optional<Position>& position() const { return m_result; }
    // The chain's choices for the ticker, once they arrived.
    const std::optional<ChainChoices>& chain() const { return m_chain; }

    QLineEdit* ticker_edit() const { return m_ticker; }
    QLineEdit* strike_edit() const;
    QLineEdit* front_expiry_edit() const;
    QLineEdit* back_expiry_edit() const;
    QComboBox* strike_combo() const { return m_strike; }
    // Call, put or double calendar; a double shows its put calendar's fields.
    QComboBox* structure_combo() const { return m_structure; }
    QComboBox* put_strike_combo() const { return m_put_strike; }
    QLineEdit* put_front_credit_edit() const { return m_put_front_credit; }
    QLineEdit* put_back_paid_edit() const { return m_put_back_paid; }
    Structure structure() const;
    QComboBox* front_expiry_combo() const { return m_front_expiry; }
    QComboBox* back_expiry_combo() const { return m_back_expiry; }
    QLineEdit* front_credit_edit() const { return m_front_credit; }
    QLineEdit* back_paid_edit() const { return m_back_paid; }
    QSpinBox* contracts_spin() const { return m_contracts; }
    QLineEdit* notes_edit() const { return m_notes; }
    QPushButton* confirm_button() const { return m_confirm; }
    // What the dialog says of the chain: loading, missing, or the fields it does not list.
    QLabel* chain_note() const { return m_chain_note; }
    QTimer& ticker_timer() { return m_ticker_timer; }

    // Asks for the typed ticker's chain unless it is the one asked for last.
    void lookup_chain();

Q_SIGNALS:
    // The choices for `ticker` are in the fields (or known to be missing).
    void chainShown(const QString& ticker);

private:
    void _save();
    void _show_chain(const ChainChoices& choices);
    void _offer_strikes();
    void _check_against_chain();
    void _show_structure();

    std::optional<Position> m_existing;
    std::optional<Position> m_result;
    ChainLookup m_lookup;
    QString m_asked;
    QFuture<ChainChoices> m_pending;
    std::optional<ChainChoices> m_chain;
    QTimer m_ticker_timer;
    QLineEdit* m_ticker = nullptr;
    QComboBox* m_strike = nullptr;
    QComboBox* m_front_expiry = nullptr;
    QComboBox* m_back_expiry = nullptr;
    QLineEdit* m_front_credit = nullptr;
    QLineEdit* m_back_paid = nullptr;
    QComboBox* m_structure = nullptr;
    QComboBox* m_put_strike = nullptr;
    QLineEdit* m_put_front_credit = nullptr;
    QLineEdit* m_put_back_paid = nullptr;
    QFormLayout* m_form = nullptr;
    QSpinBox* m_contracts = nullptr;
    QLineEdit* m_notes = nullptr;
    QLabel* m_chain_note = nullptr;
    QPushButton* m_confirm = nullptr;
};

} // namespace kestrive
