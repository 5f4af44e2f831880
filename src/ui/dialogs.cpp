/*
 * Builds the modal dialogs for the scan settings and for a tracked position, with the message
 * boxes and file pickers they and other code use. Both dialogs keep what is typed in their widgets
 * and check it in _save, which shows a message and stays open on the first problem, and stores a
 * result and accepts otherwise. The position dialog also looks up the option chain of the typed
 * ticker: lookup_chain starts it, _show_chain fills the lists, _offer_strikes narrows the strikes,
 * and _check_against_chain words the warning.
 */
#include "ui/dialogs.h"

#include "base/config.h"
#include "base/settings.h"
#include "core/dates.h"
#include "core/structure_pl.h"
#include "ui/charts.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStringBuilder>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// Returns a reference to one static, so the setter and show_message work on the same hook. It
// starts empty, which means the real message box is shown.
MessageBoxHook& message_hook()
{
    static MessageBoxHook hook;
    return hook;
}

FilePickerHook& file_picker_hook()
{
    static FilePickerHook hook;
    return hook;
}

// An empty result means the user cancelled, and _browse relies on that.
QString pick_file(QWidget* parent, const QString& title, const QString& dir, const QString& filter)
{
    if (const auto& hook = file_picker_hook())
        return hook(parent, title, dir, filter);
    return QFileDialog::getOpenFileName(parent, title, dir, filter);
}

QSpinBox* spin(int lo, int hi, int value)
{
    // The range has to be set before the value: a new QSpinBox stops at 99, so a value of 180 set
    // first would be clamped. The box has no parent until a layout placed in a dialog adopts it.
    auto* s = new QSpinBox;
    s->setRange(lo, hi);
    s->setValue(value);
    return s;
}

QFrame* sunken_line()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Returned without a parent; the caller's addLayout or widget takes ownership.
QFormLayout* right_aligned_form()
{
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return form;
}

// One exclusion checkbox: the settings key it is stored under, its text, and the state handed to
// the reader as default.
struct FilterFlag {
    const char* key;
    QString label;
    bool fallback;
};

// The constructor builds one checkbox per entry, in this order, and _save writes back the boxes
// built from it. A new filter therefore needs one new entry here to be shown and saved.
const std::vector<FilterFlag>& filter_flags()
{
    static const std::vector<FilterFlag> flags = {
        {setting::FILTER_FRONT_EARNINGS, u"Exclude tickers with earnings before front-leg expiry"_s,
         setting_default::FILTER_FRONT_EARNINGS},
        {setting::FILTER_BACK_EARNINGS, u"Exclude tickers with earnings before back-leg expiry"_s,
         setting_default::FILTER_BACK_EARNINGS},
        {setting::FILTER_FRONT_DIVIDEND, u"Exclude tickers with ex-dividend before front-leg expiry"_s,
         setting_default::FILTER_FRONT_DIVIDEND},
        {setting::FILTER_BACK_DIVIDEND, u"Exclude tickers with ex-dividend before back-leg expiry"_s,
         setting_default::FILTER_BACK_DIVIDEND},
        {setting::FILTER_UNKNOWN_EARNINGS, u"Exclude tickers with no recorded earnings date  (ETFs, leveraged funds)"_s,
         setting_default::FILTER_UNKNOWN_EARNINGS},
    };
    return flags;
}

// Reads a typed number the way the user expects: blanks around it allowed.
// "nan" and "inf" read as numbers, but no price or amount is one: a single
// such position would turn the whole book's total P/L into nan.
std::optional<double> read_number(const QString& text)
{
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    return ok && std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Bounds of the post-filter fields: a leg's spread is under 200% of its mid
// whenever it has a bid; a forward factor past 1000% is no filter a trader sets.
constexpr double MAX_FF_FILTER_PCT = 1000.0;
// A bid of 0.05 and an ask of 1.95 have a mid of 1.00 and a spread of 1.90, so 190%. A zero bid
// gives exactly 200%.
constexpr double MAX_SPREAD_FILTER_PCT = 200.0;
constexpr qint64 MAX_OI_FILTER = 1'000'000'000;

} // namespace

// Passing an empty hook brings the real message box back.
void set_message_box_hook(MessageBoxHook hook)
{
    message_hook() = std::move(hook);
}

// With a hook set, the call returns as soon as the hook does. Otherwise exec() runs its own event
// loop until the box is closed, so timers and finished lookups can still be handled while it is
// open.
void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    if (const auto& hook = message_hook()) {
        hook(parent, icon, title, text);
        return;
    }
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.exec();
}

void set_file_picker_hook(FilePickerHook hook)
{
    file_picker_hook() = std::move(hook);
}

namespace {

// Kept apart from the open-file hook, so either picker can be replaced without the other.
SaveFilePickerHook& save_file_picker_hook()
{
    static SaveFilePickerHook hook;
    return hook;
}

} // namespace

void set_save_file_picker_hook(SaveFilePickerHook hook)
{
    save_file_picker_hook() = std::move(hook);
}

// Returns an empty string when the user cancels, so callers must test for it before writing
// anywhere.
QString pick_save_file(QWidget* parent, const QString& title, const QString& path, const QString& filter)
{
    if (const auto& hook = save_file_picker_hook())
        return hook(parent, title, path, filter);
    return QFileDialog::getSaveFileName(parent, title, path, filter);
}

// Sets no font or colour itself: the "role" property only marks the label for a style sheet to
// select on. section_caption and title_block mark their labels in the same way.
QLabel* hint_label(const QString& text)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setProperty("role", u"hint"_s);
    return label;
}

QLabel* section_caption(const QString& text)
{
    auto* label = new QLabel(text.toUpper());
    label->setProperty("role", u"section"_s);
    return label;
}

// The layout comes back without a parent; adding it to the dialog's layout hands it and its labels
// over. An empty subtitle adds no label, so it leaves no gap either.
QVBoxLayout* title_block(const QString& title, const QString& subtitle)
{
    auto* box = new QVBoxLayout;
    box->setSpacing(2);
    auto* heading = new QLabel(title);
    heading->setProperty("role", u"title"_s);
    box->addWidget(heading);
    if (!subtitle.isEmpty()) {
        auto* sub = new QLabel(subtitle);
        sub->setWordWrap(true);
        sub->setProperty("role", u"subtitle"_s);
        box->addWidget(sub);
    }
    return box;
}

// Equal doubles give equal text, and _offer_strikes depends on this when it looks a typed strike
// up in the list. Examples: 450 gives "450.0", 0.1 gives "0.1", and 1e20 is written out as 21
// digits followed by ".0".
QString shortest_decimal(double value)
{
    if (std::isnan(value))
        return u"nan"_s;
    if (std::isinf(value))
        return value > 0 ? u"inf"_s : u"-inf"_s;
    // Shortest text that reads back as the same double, always positional: an
    // exponent form is no use in a field the user edits as dollars.
    char buf[400];
    // Fixed notation can be long: the largest double has 309 digits before the point, and a tiny
    // one has over 300 zeros after it. The buffer has room for both, and the two-decimal form is
    // there should the conversion report an error.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    QString text = ec == std::errc() ? QString::fromLatin1(buf, end - buf) : QString::number(value, 'f', 2);
    // Whole numbers come out of to_chars without a point; adding ".0" gives them the same form
    // wherever the text is compared.
    if (!text.contains(QLatin1Char('.')))
        text += u".0"_s;
    return text;
}

// ---------------------------------------------------------------- FiltersDialog

FiltersDialog::FiltersDialog(const json& settings, QWidget* parent) : QDialog(parent), m_settings(settings)
{
    setWindowTitle(u"Filters & Scan Settings"_s);
    setMinimumWidth(520);
    setModal(true);

    namespace d = setting_default;
    // Widgets are filled from the settings passed in, while _save changes the dialog's own copy.
    // The caller's object is not touched, and keys this dialog does not show pass through the copy
    // unchanged.
    const SettingsReader read(settings);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 20, 24, 20);
    root->setSpacing(10);

    root->addLayout(title_block(u"Scan settings"_s, u"Applied on the next run. Saved to settings.json."_s));
    root->addSpacing(6);
    root->addWidget(section_caption(u"Scan Parameters"_s));

    auto* params = right_aligned_form();
    m_csv = new QLineEdit(read.text_or_json(setting::CSV_PATH));
    m_browse = new QPushButton(QString(QChar(0x2026)));
    m_browse->setFixedWidth(32);
    // The theme's 14 px side padding would leave no room for the ellipsis at this width.
    m_browse->setStyleSheet(u"padding-left: 0px; padding-right: 0px;"_s);
    connect(m_browse, &QPushButton::clicked, this, &FiltersDialog::_browse);
    auto* csv_row = new QHBoxLayout;
    csv_row->setContentsMargins(0, 0, 0, 0);
    csv_row->addWidget(m_csv);
    csv_row->addWidget(m_browse);
    params->addRow(u"Watchlist CSV:"_s, csv_row);

    // Puts a target and its flex on one form row. The stretch at the end keeps both boxes at their
    // natural width at the left.
    const auto dte_row = [](QSpinBox* dte, QSpinBox* flex) {
        auto* row = new QHBoxLayout;
        row->addWidget(dte);
        row->addWidget(new QLabel(u"± flex (days):"_s));
        row->addWidget(flex);
        row->addStretch();
        return row;
    };
    // Each range is given twice, to the reader and to the spin box. Change both together: if the
    // reader let through more than the box allows, the box would clamp the value and the next save
    // would store the clamped one.
    m_front_dte = spin(1, 3650, read.whole_in(setting::FRONT_DTE, d::FRONT_DTE, 1, 3650));
    m_front_flex = spin(0, 365, read.whole_in(setting::FRONT_DTE_FLEX, d::FRONT_DTE_FLEX, 0, 365));
    m_back_dte = spin(1, 3650, read.whole_in(setting::BACK_DTE, d::BACK_DTE, 1, 3650));
    m_back_flex = spin(0, 365, read.whole_in(setting::BACK_DTE_FLEX, d::BACK_DTE_FLEX, 0, 365));
    params->addRow(u"Target Front DTE:"_s, dte_row(m_front_dte, m_front_flex));
    params->addRow(u"Target Back DTE:"_s, dte_row(m_back_dte, m_back_flex));
    root->addLayout(params);

    root->addWidget(hint_label(u"Flex 0 = pick the nearest expiration; >0 = restrict to target ± flex days."_s));

    auto* method_form = right_aligned_form();
    m_iv_method = new QComboBox;
    m_iv_method->addItems(IV_METHODS);
    // indexOf gives -1 for a method that is not in the list; the first entry is then selected, and
    // saving stores that one.
    m_iv_method->setCurrentIndex(std::max(0, int(IV_METHODS.indexOf(read.text_or_json(setting::IV_METHOD)))));
    method_form->addRow(u"IV Method:"_s, m_iv_method);

    m_structure = new QComboBox;
    // The key travels as item data and _save reads the data back, so a label can be reworded
    // without affecting saved settings.
    m_structure->addItem(u"Call calendar (at the money)"_s, structure_key(Structure::Call));
    m_structure->addItem(u"Put calendar (at the money)"_s, structure_key(Structure::Put));
    m_structure->addItem(u"Double calendar (35 delta)"_s, structure_key(Structure::Double));
    const Structure structure = structure_from_key(read.text_or(setting::STRUCTURE)).value_or(Structure::Call);
    m_structure->setCurrentIndex(std::max(0, m_structure->findData(structure_key(structure))));
    m_structure->setToolTip(u"A double calendar is a call calendar about 35 delta above the money and a put calendar "
                            u"about 35 delta below it. Every structure ranks by the forward factor of its own "
                            u"at-the-money legs; a double by the at-the-money call's."_s);
    method_form->addRow(u"Structure:"_s, m_structure);

    // The extra pairs: a short list with a pair editor beside it.
    const SettingRead<std::vector<DtePair>> stored_pairs = read_extra_dte_pairs(settings);
    // m_extra_pairs and the list widget run in parallel: row i of the list shows element i of the
    // vector. _add_pair and _remove_pair change both together. A setting that cannot be read gives
    // an empty list here and a note under the form.
    m_extra_pairs = stored_pairs.value_or({});
    m_pairs = new QListWidget;
    m_pairs->setFixedSize(110, 84);
    m_pairs->setAccessibleName(u"Extra DTE pairs"_s);
    for (const DtePair& pair : m_extra_pairs)
        m_pairs->addItem(pair.label());
    // Suggests a pair that carries on from the main one: with a back target of 60 days it offers
    // 60/120. Stopping one day below the maximum leaves room for a longer back leg.
    const int suggested_front = std::min(m_back_dte->value(), DTE_PAIR_MAX_DAYS - 1);
    // One past the allowed days on either end, so a typed 0 or 4000 is refused with a reason, not clamped.
    m_pair_front = spin(0, DTE_PAIR_MAX_DAYS + 1, suggested_front);
    m_pair_back = spin(0, DTE_PAIR_MAX_DAYS + 1, std::min(suggested_front * 2, DTE_PAIR_MAX_DAYS));
    m_pair_front->setAccessibleName(u"Extra pair front DTE"_s);
    m_pair_back->setAccessibleName(u"Extra pair back DTE"_s);
    m_add_pair = new QPushButton(u"Add"_s);
    m_remove_pair = new QPushButton(u"Remove"_s);
    // Nothing is selected at first, and itemSelectionChanged fires on changes alone, so the
    // starting state is set by hand.
    m_remove_pair->setEnabled(false);
    connect(m_add_pair, &QPushButton::clicked, this, &FiltersDialog::_add_pair);
    connect(m_remove_pair, &QPushButton::clicked, this, &FiltersDialog::_remove_pair);
    connect(m_pairs, &QListWidget::itemSelectionChanged, this,
            [this] { m_remove_pair->setEnabled(!m_pairs->selectedItems().isEmpty()); });
    auto* editor = new QHBoxLayout;
    editor->addWidget(m_pair_front);
    editor->addWidget(new QLabel(u"/"_s));
    editor->addWidget(m_pair_back);
    editor->addWidget(m_add_pair);
    editor->addStretch();
    auto* side = new QVBoxLayout;
    side->addLayout(editor);
    auto* remove_row = new QHBoxLayout;
    remove_row->addWidget(m_remove_pair);
    remove_row->addStretch();
    side->addLayout(remove_row);
    side->addStretch();
    auto* pairs_row = new QHBoxLayout;
    pairs_row->setContentsMargins(0, 0, 0, 0);
    pairs_row->addWidget(m_pairs);
    pairs_row->addLayout(side, 1);
    method_form->addRow(u"Extra DTE pairs:"_s, pairs_row);
    root->addLayout(method_form);
    QString pairs_hint = u"Front/back days. Each extra pair is chosen from the same chain with the same flexes and "
                         u"adds a row per ticker; up to %1 pairs."_s.arg(EXTRA_DTE_PAIRS_MAX);
    // The list looks empty in this case, so the user is told why, and that saving will overwrite
    // the stored value.
    if (!stored_pairs)
        pairs_hint +=
            u" The saved extra pairs could not be read (%1); saving replaces them."_s.arg(stored_pairs.error());
    root->addWidget(hint_label(pairs_hint));

    root->addWidget(sunken_line());
    root->addWidget(section_caption(u"Filters"_s));

    auto* filters = right_aligned_form();
    m_min_price = new QDoubleSpinBox;
    m_min_price->setRange(0.0, 100000.0);
    m_min_price->setDecimals(2);
    m_min_price->setValue(read.number_in(setting::MIN_PRICE, d::MIN_PRICE, 0.0, 100000.0));
    filters->addRow(u"Min Price ($):"_s, m_min_price);
    // A line edit and not a spin box, because blank has to stay possible as the sign for no
    // filter; _save checks the text.
    m_market_cap = new QLineEdit(read.text_or_json(setting::MIN_MARKET_CAP_B));
    m_market_cap->setPlaceholderText(u"blank = no filter"_s);
    filters->addRow(u"Min Market Cap ($B):"_s, m_market_cap);
    // Percent, as the table shows the forward factor; a fraction in settings.json.
    const std::optional<double> min_ff = read.finite_number(setting::MIN_FWD_FACTOR);
    // Ten significant digits hide binary noise: 0.07 * 100 is 7.000000000000001 as a double and is
    // shown as 7.
    m_min_fwd_factor = new QLineEdit(min_ff ? QString::number(*min_ff * 100.0, 'g', 10) : QString());
    m_min_fwd_factor->setPlaceholderText(u"blank = no filter"_s);
    m_min_fwd_factor->setToolTip(u"Drop rows whose forward factor is below this, in percent as the table shows it."_s);
    filters->addRow(u"Min Fwd Factor (%):"_s, m_min_fwd_factor);
    m_max_leg_spread = new QLineEdit(read.number_shown(setting::MAX_LEG_SPREAD_PCT, d::MAX_LEG_SPREAD_PCT));
    m_max_leg_spread->setPlaceholderText(u"0 = no filter"_s);
    m_max_leg_spread->setToolTip(u"Drop rows where either leg's bid/ask spread is wider than this share of its mid, "
                                 u"or where a leg has no bid."_s);
    filters->addRow(u"Max Leg Spread (%):"_s, m_max_leg_spread);
    m_min_open_interest = new QLineEdit(read.number_shown(setting::MIN_OPEN_INTEREST, d::MIN_OPEN_INTEREST));
    m_min_open_interest->setPlaceholderText(u"0 = no filter"_s);
    m_min_open_interest->setToolTip(u"Drop rows where either leg has fewer contracts open than this, or where the "
                                    u"feed has not reported a leg's open interest."_s);
    filters->addRow(u"Min Open Interest:"_s, m_min_open_interest);
    root->addLayout(filters);
    root->addWidget(hint_label(u"A single-ticker search applies none of these filters."_s));

    // Each box is stored with its key, which filter_check searches and _save writes under.
    for (const FilterFlag& flag : filter_flags()) {
        auto* check = new QCheckBox(flag.label);
        check->setChecked(read.is_on(flag.key, flag.fallback));
        m_filters.emplace_back(QString::fromLatin1(flag.key), check);
        root->addWidget(check);
    }

    root->addWidget(sunken_line());
    root->addWidget(section_caption(u"Alerts"_s));
    // Percent in the box, as the table shows the figure; a fraction in settings.json.
    const std::optional<double> threshold = ff_alert_threshold(settings);
    // No threshold means alerts are off, so one optional drives both the tick and the level.
    m_alert = new QCheckBox(u"Alert when a row's forward factor rises above"_s);
    m_alert->setChecked(threshold.has_value());
    m_alert->setToolTip(u"While results stream, a row crossing this level raises one desktop notification and a dot "
                        u"on its ticker. It alerts again only after falling 2 points below the level."_s);
    m_alert_level = new QDoubleSpinBox;
    m_alert_level->setRange(-1000.0, 1000.0);
    m_alert_level->setDecimals(2);
    m_alert_level->setSuffix(u" %"_s);
    // The level starts at 30 when alerts are off, so ticking the box gives a usable value at once.
    m_alert_level->setValue(threshold.value_or(0.30) * 100.0);
    // The tick was set before the connection below existed, so toggled cannot bring the level box
    // in line and it is done here.
    m_alert_level->setEnabled(threshold.has_value());
    connect(m_alert, &QCheckBox::toggled, m_alert_level, &QWidget::setEnabled);
    auto* alert_row = new QHBoxLayout;
    alert_row->addWidget(m_alert);
    alert_row->addWidget(m_alert_level);
    alert_row->addStretch();
    root->addLayout(alert_row);
    m_alert_sound = new QCheckBox(u"Play a sound with each alert"_s);
    m_alert_sound->setChecked(alert_sound(settings));
    m_alert_sound->setToolTip(u"Sounds the system beep when a scan row or a position raises an alert."_s);
    root->addWidget(m_alert_sound);

    root->addWidget(sunken_line());

    auto* caches = new QGroupBox(u"Caches"_s);
    auto* caches_box = new QVBoxLayout(caches);
    auto* caches_form = right_aligned_form();
    m_ticker_ttl = spin(0, 365, read.whole_in(setting::TICKER_INFO_TTL_DAYS, d::TICKER_INFO_TTL_DAYS, 0, 365));
    caches_form->addRow(u"Ticker info: refresh after (days, 0 = always):"_s, m_ticker_ttl);
    m_chain_ttl = spin(0, 90, read.whole_in(setting::CHAIN_CACHE_TTL_DAYS, d::CHAIN_CACHE_TTL_DAYS, 0, 90));
    m_chain_ttl->setToolTip(
        u"Option chains are cached on disk and survive a restart, so a repeat scan or a single-ticker search skips "
        u"the REST round trip entirely.\n0 disables the cache.\n\nLonger is faster but staler: a cached chain won't "
        u"include expirations listed since it was fetched, and if the underlying has moved a long way the strike "
        u"nearest the money may not be in it."_s);
    caches_form->addRow(u"Option chains: keep for (days, 0 = off):"_s, m_chain_ttl);
    caches_box->addLayout(caches_form);
    m_clear_cache = new QPushButton(u"Refresh ticker data now (clear cache)"_s);
    connect(m_clear_cache, &QPushButton::clicked, this, &FiltersDialog::_refresh_cache);
    caches_box->addWidget(m_clear_cache);
    root->addWidget(caches);

    root->addSpacing(6);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    m_save = buttons->button(QDialogButtonBox::Save);
    m_save->setProperty("variant", u"primary"_s);
    m_save->setMinimumWidth(96);
    // Goes to _save and not to accept, so the dialog stays open when a check fails.
    connect(buttons, &QDialogButtonBox::accepted, this, &FiltersDialog::_save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons);
}

// Returns nullptr for a key that no checkbox has, so callers must test the result.
QCheckBox* FiltersDialog::filter_check(const QString& key) const
{
    for (const auto& [k, check] : m_filters) {
        if (k == key)
            return check;
    }
    return nullptr;
}

void FiltersDialog::_browse()
{
    // The present path is passed as the place to start from. Cancelling returns an empty string,
    // and the field then keeps its text.
    const QString chosen =
        pick_file(this, u"Select watchlist CSV"_s, m_csv->text(), u"CSV files (*.csv);;All files (*)"_s);
    if (!chosen.isEmpty())
        m_csv->setText(chosen);
}

void FiltersDialog::_refresh_cache()
{
    // Takes effect at once: cancelling the dialog afterwards does not undo it.
    clear_ticker_cache();
    show_message(this, QMessageBox::Information, u"Cache cleared"_s,
                 u"Ticker info cache cleared. The next scan will refetch earnings, dividends and market caps for all "
                 u"tickers."_s);
}

// Checks the number of pairs first, then the pair itself, and changes nothing if either is
// refused. The pair lives in the dialog alone until _save writes it to the settings.
void FiltersDialog::_add_pair()
{
    if (m_extra_pairs.size() >= std::size_t(EXTRA_DTE_PAIRS_MAX)) {
        show_message(this, QMessageBox::Warning, u"Invalid Pair"_s,
                     u"At most %1 extra pairs can be scanned: remove one first."_s.arg(EXTRA_DTE_PAIRS_MAX));
        return;
    }
    const DtePair pair{m_pair_front->value(), m_pair_back->value()};
    // The main pair goes in front of the extra ones, taken from the spin boxes as they stand now,
    // so the new pair is compared with what would be scanned and not with what was last saved.
    std::vector<DtePair> listed{DtePair{m_front_dte->value(), m_back_dte->value()}};
    listed.insert(listed.end(), m_extra_pairs.begin(), m_extra_pairs.end());
    if (const std::optional<QString> problem = dte_pair_problem(pair, listed)) {
        show_message(this, QMessageBox::Warning, u"Invalid Pair"_s, *problem);
        return;
    }
    // Vector and list grow together at the end, which keeps their rows in step. Selecting the new
    // row also enables Remove through itemSelectionChanged.
    m_extra_pairs.push_back(pair);
    m_pairs->addItem(pair.label());
    m_pairs->setCurrentRow(m_pairs->count() - 1);
}

void FiltersDialog::_remove_pair()
{
    const int row = m_pairs->currentRow();
    // currentRow() is -1 when the list has no current row.
    if (row < 0 || row >= int(m_extra_pairs.size()))
        return;
    m_extra_pairs.erase(m_extra_pairs.begin() + row);
    // takeItem hands the item over to the caller, so it has to be deleted here or it would leak.
    delete m_pairs->takeItem(row);
}

// All checks come before the first write to m_settings, so a refused save leaves the copy as it
// was and the user can correct the field. The first failed check ends the attempt, one message at
// a time.
void FiltersDialog::_save()
{
    if (m_front_dte->value() >= m_back_dte->value()) {
        show_message(this, QMessageBox::Warning, u"Invalid DTEs"_s, u"Back DTE must be greater than Front DTE."_s);
        return;
    }
    // The target DTEs may have been moved onto an extra pair since it was added.
    const DtePair first{m_front_dte->value(), m_back_dte->value()};
    if (std::find(m_extra_pairs.begin(), m_extra_pairs.end(), first) != m_extra_pairs.end()) {
        show_message(this, QMessageBox::Warning, u"Invalid Pair"_s,
                     u"The pair %1 is already listed: remove it from the extra pairs or change the target DTEs."_s.arg(
                         first.label()));
        return;
    }
    // The number is read just to check it; the setting keeps the trimmed text, with blank for no
    // filter.
    const QString cap = m_market_cap->text().trimmed();
    if (!cap.isEmpty() && !read_number(cap)) {
        show_message(this, QMessageBox::Warning, u"Invalid Input"_s, u"Min Market Cap must be a number (or blank)."_s);
        return;
    }
    const QString min_ff = m_min_fwd_factor->text().trimmed();
    // read_number gives nothing for a blank and for nonsense alike, so the empty test below tells
    // them apart. Past that check, an empty min_ff_pct can only mean blank, and the write further
    // down relies on it.
    const std::optional<double> min_ff_pct = read_number(min_ff);
    if (!min_ff.isEmpty() && (!min_ff_pct || std::fabs(*min_ff_pct) > MAX_FF_FILTER_PCT)) {
        show_message(this, QMessageBox::Warning, u"Invalid Input"_s,
                     u"Min Fwd Factor must be a percentage from -1000 to 1000 (or blank for no filter)."_s);
        return;
    }
    const QString spread = m_max_leg_spread->text().trimmed();
    // A blank counts as 0, which is no filter, so an empty optional here means that the text is
    // not a number.
    const std::optional<double> spread_pct = spread.isEmpty() ? std::optional<double>(0.0) : read_number(spread);
    if (!spread_pct || *spread_pct < 0 || *spread_pct > MAX_SPREAD_FILTER_PCT) {
        show_message(this, QMessageBox::Warning, u"Invalid Input"_s,
                     u"Max Leg Spread must be a percentage from 0 to 200 (0 = no filter)."_s);
        return;
    }
    const QString oi = m_min_open_interest->text().trimmed();
    // Starts true for a blank, which then counts as 0; otherwise toLongLong sets it. Whole numbers
    // alone pass: "1.5" and "1e3" are both refused.
    bool oi_ok = oi.isEmpty();
    const qint64 oi_floor = oi_ok ? 0 : oi.toLongLong(&oi_ok);
    if (!oi_ok || oi_floor < 0 || oi_floor > MAX_OI_FILTER) {
        show_message(this, QMessageBox::Warning, u"Invalid Input"_s,
                     u"Min Open Interest must be a whole number of contracts, 0 or more (0 = no filter)."_s);
        return;
    }

    // Everything has been checked by this point. From here on keys are set or erased in the copy,
    // and keys not named below stay as they were loaded.
    m_settings[setting::CSV_PATH] = m_csv->text().toStdString();
    m_settings[setting::FRONT_DTE] = m_front_dte->value();
    m_settings[setting::BACK_DTE] = m_back_dte->value();
    m_settings[setting::FRONT_DTE_FLEX] = m_front_flex->value();
    m_settings[setting::BACK_DTE_FLEX] = m_back_flex->value();
    m_settings[setting::IV_METHOD] = m_iv_method->currentText().toStdString();
    // Absent means the call calendar and no extra pairs, so a default file keeps its keys.
    const QString structure = m_structure->currentData().toString();
    if (structure == structure_key(Structure::Call))
        m_settings.erase(setting::STRUCTURE);
    else
        m_settings[setting::STRUCTURE] = structure.toStdString();
    if (m_extra_pairs.empty())
        m_settings.erase(setting::EXTRA_DTE_PAIRS);
    else
        m_settings[setting::EXTRA_DTE_PAIRS] = extra_dte_pairs_json(m_extra_pairs);
    m_settings[setting::MIN_PRICE] = m_min_price->value();
    m_settings[setting::MIN_MARKET_CAP_B] = cap.toStdString();
    // The box holds percent and the file a fraction: 30 is stored as 0.3. A blank removes the key,
    // since 0 would be a real threshold that drops negative forward factors.
    if (min_ff_pct)
        m_settings[setting::MIN_FWD_FACTOR] = *min_ff_pct / 100.0;
    else
        m_settings.erase(setting::MIN_FWD_FACTOR);
    m_settings[setting::MAX_LEG_SPREAD_PCT] = *spread_pct;
    m_settings[setting::MIN_OPEN_INTEREST] = oi_floor;
    // The boxes carry their own keys, so this loop needs no change when filter_flags() gets
    // another entry.
    for (const auto& [key, check] : m_filters)
        m_settings[key.toStdString()] = check->isChecked();
    m_settings[setting::TICKER_INFO_TTL_DAYS] = m_ticker_ttl->value();
    m_settings[setting::CHAIN_CACHE_TTL_DAYS] = m_chain_ttl->value();
    // Off is stored as a missing key, so the level in the disabled box is not kept.
    if (m_alert->isChecked())
        m_settings[setting::FF_ALERT_THRESHOLD] = m_alert_level->value() / 100.0;
    else
        m_settings.erase(setting::FF_ALERT_THRESHOLD);
    if (m_alert_sound->isChecked())
        m_settings[setting::ALERT_SOUND] = true;
    else
        m_settings.erase(setting::ALERT_SOUND);

    // A failed write is logged by save_settings; the new values still apply in memory.
    save_settings(m_settings);
    accept();
}

// ---------------------------------------------------------------- PositionDialog

std::optional<double> fill_value(const QString& text)
{
    // Lets callers outside this file read a fill by the same rules as the dialog's own fields.
    return read_number(text);
}

// Makes a position of one contract from a scan row. A fill that is passed in is taken as it is,
// and each one left out is replaced by the mid of that leg's quotes. The id, opening date and
// notes are not set here; PositionDialog::_save supplies them.
Position position_from_row(const ScanResult& row, std::optional<double> back_paid, std::optional<double> front_credit,
                           std::optional<double> put_back_paid, std::optional<double> put_front_credit)
{
    // Quotes move in cents; a mid keeps the half cent and no binary noise.
    const auto mid = [](double bid, double ask) { return std::round(leg_mid(bid, ask) * 10000.0) / 10000.0; };
    // Needs at least one side, since front() is read without a test. A second side means a double
    // calendar: the first then fills the main fields and the second the put fields.
    const std::vector<CalendarSide> sides = traded_calendars(row);
    const CalendarSide& first = sides.front();
    Position p;
    p.ticker = row.ticker;
    p.strike = first.strike;
    p.front_expiry = row.front_expiry;
    p.back_expiry = row.back_expiry;
    // A mid of 1.125 is scaled to 11250, rounded and scaled back, so stray digits far behind the
    // point are gone while the half cent stays.
    p.back_paid = back_paid.value_or(mid(first.b_bid, first.b_ask));
    p.front_credit = front_credit.value_or(mid(first.f_bid, first.f_ask));
    p.contracts = 1;
    if (sides.size() > 1) {
        const CalendarSide& put = sides[1];
        p.structure = Structure::Double;
        p.put_strike = put.strike;
        p.put_back_paid = put_back_paid.value_or(mid(put.b_bid, put.b_ask));
        p.put_front_credit = put_front_credit.value_or(mid(put.f_bid, put.f_ask));
    } else if (first.put) {
        p.structure = Structure::Put;
    }
    return p;
}

namespace {

// An editable combo that never adds what is typed to its list, and no inline
// completion: typing "450" must not become a listed "450.5".
QComboBox* choice_combo(const QString& text, const QString& accessible_name)
{
    // setEditable has to come first: it creates the line edit that setCompleter and the accessible
    // name are applied to.
    auto* combo = new QComboBox;
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->setCompleter(nullptr);
    combo->setEditText(text);
    combo->lineEdit()->setAccessibleName(accessible_name);
    return combo;
}

// Replaces a combo's items and keeps the text the trader sees.
void set_choices(QComboBox* combo, const QStringList& items)
{
    // Without the blocker, clearing and refilling would report passing texts to _offer_strikes and
    // _check_against_chain, which would then work on a half-filled field.
    const QSignalBlocker block(combo);
    const QString text = combo->currentText();
    combo->clear();
    combo->addItems(items);
    // A text that is not in the list gives index -1, and that clears the edit field. The text is
    // therefore put back last.
    combo->setCurrentIndex(int(items.indexOf(text)));
    combo->setEditText(text);
}

} // namespace

// With an existing position the dialog edits it and keeps its identity; without one it starts
// blank and adds. An empty lookup is allowed and leaves the fields as plain text entry. The
// signals are connected after the fields are filled, so setting the fields up triggers neither a
// lookup nor a check.
PositionDialog::PositionDialog(std::optional<Position> existing, QWidget* parent, ChainLookup lookup)
    : QDialog(parent), m_existing(std::move(existing)), m_lookup(std::move(lookup))
{
    const bool editing = m_existing.has_value();
    setWindowTitle(editing ? u"Edit Position"_s : u"Add Position"_s);
    setMinimumWidth(420);
    setModal(true);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 20, 24, 20);
    root->setSpacing(12);
    root->addLayout(title_block(editing ? u"Edit position"_s : u"Add position"_s,
                                u"Tracked against live quotes once the legs resolve in the chain."_s));

    auto* form = right_aligned_form();
    form->setSpacing(10);
    // Blank when adding, so that the default numbers of an empty Position do not appear as if they
    // had been entered.
    const auto edit = [&](const QString& text) { return new QLineEdit(editing ? text : QString()); };
    const Position p = m_existing.value_or(Position{});
    const QString strike_label = u"Strike ($):"_s;
    const QString front_label = u"Front expiry (YYYY-MM-DD):"_s;
    const QString back_label = u"Back expiry (YYYY-MM-DD):"_s;
    const QString put_strike_label = u"Put strike ($):"_s;
    m_ticker = edit(p.ticker);
    m_structure = new QComboBox;
    for (const Structure s : {Structure::Call, Structure::Put, Structure::Double})
        m_structure->addItem(structure_label(s) + u" calendar"_s, structure_key(s));
    m_structure->setAccessibleName(u"Structure"_s);
    m_structure->setCurrentIndex(m_structure->findData(structure_key(p.structure)));
    m_strike = choice_combo(editing ? shortest_decimal(p.strike) : QString(), strike_label);
    m_front_expiry = choice_combo(editing ? p.front_expiry : QString(), front_label);
    m_back_expiry = choice_combo(editing ? p.back_expiry : QString(), back_label);
    m_front_credit = edit(shortest_decimal(p.front_credit));
    m_back_paid = edit(shortest_decimal(p.back_paid));
    // The put fields are filled just for a stored double; a single calendar has no put side to
    // show.
    const bool was_double = editing && p.structure == Structure::Double;
    m_put_strike = choice_combo(was_double ? shortest_decimal(p.put_strike) : QString(), put_strike_label);
    m_put_front_credit = new QLineEdit(was_double ? shortest_decimal(p.put_front_credit) : QString());
    m_put_back_paid = new QLineEdit(was_double ? shortest_decimal(p.put_back_paid) : QString());
    m_contracts = spin(1, 10000, editing ? p.contracts : 1);
    m_notes = edit(p.notes);
    form->addRow(u"Ticker:"_s, m_ticker);
    form->addRow(u"Structure:"_s, m_structure);
    form->addRow(strike_label, m_strike);
    form->addRow(front_label, m_front_expiry);
    form->addRow(back_label, m_back_expiry);
    form->addRow(u"Front leg credit ($):"_s, m_front_credit);
    form->addRow(u"Back leg paid ($):"_s, m_back_paid);
    form->addRow(put_strike_label, m_put_strike);
    form->addRow(u"Put front leg credit ($):"_s, m_put_front_credit);
    form->addRow(u"Put back leg paid ($):"_s, m_put_back_paid);
    form->addRow(u"Contracts:"_s, m_contracts);
    form->addRow(u"Notes (optional):"_s, m_notes);
    root->addLayout(form);
    // Kept because _show_structure hides rows and renames labels through the form.
    m_form = form;

    m_chain_note = new QLabel;
    m_chain_note->setObjectName(u"PositionChainNote"_s);
    m_chain_note->setProperty("tone", u"warning"_s);
    m_chain_note->setWordWrap(true);
    m_chain_note->hide();
    root->addWidget(m_chain_note);

    root->addWidget(
        hint_label(u"Expirations must match a date present in the option chain, and the strike must match a listed "
                   u"strike. Credits are per-share (e.g. 1.50 means $150 per contract)."_s));

    QDialogButtonBox* buttons = nullptr;
    if (editing) {
        buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
        m_confirm = buttons->button(QDialogButtonBox::Save);
        m_confirm->setText(u"Save"_s);
    } else {
        buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        m_confirm = buttons->button(QDialogButtonBox::Ok);
        m_confirm->setText(u"Add position"_s);
    }
    m_confirm->setProperty("variant", u"primary"_s);
    m_confirm->setMinimumWidth(110);
    connect(buttons, &QDialogButtonBox::accepted, this, &PositionDialog::_save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons);

    // The chain is asked for once the ticker has settled, not at each key.
    m_ticker_timer.setSingleShot(true);
    m_ticker_timer.setInterval(TICKER_LOOKUP_DEBOUNCE_MS);
    connect(&m_ticker_timer, &QTimer::timeout, this, &PositionDialog::lookup_chain);
    // textEdited reports typing and not setText, so filling the field from code does not start the
    // timer. Each further key starts the wait again.
    connect(m_ticker, &QLineEdit::textEdited, this, [this] { m_ticker_timer.start(); });
    // Leaving the field asks at once, but only after the trader's own typing.
    connect(m_ticker, &QLineEdit::editingFinished, this, [this] {
        if (m_ticker_timer.isActive())
            lookup_chain();
    });
    // Strikes depend on both dates, so a change of either date offers them afresh.
    for (QComboBox* expiry : {m_front_expiry, m_back_expiry})
        connect(expiry, &QComboBox::currentTextChanged, this, &PositionDialog::_offer_strikes);
    // A typed strike is checked but the list is not offered again: that would turn "450" into
    // "450.0" while the trader is still typing.
    for (QComboBox* strike : {m_strike, m_put_strike})
        connect(strike, &QComboBox::currentTextChanged, this, &PositionDialog::_check_against_chain);
    connect(m_structure, &QComboBox::currentIndexChanged, this, [this] {
        _show_structure();
        _offer_strikes();
    });
    // The connection above reacts to changes alone, so the rows for the starting structure are set
    // up here. An edited position has its ticker already and asks for the chain at once.
    _show_structure();
    if (editing)
        lookup_chain();
}

// Read from the item's key and not its label; a key that is not recognised counts as a call
// calendar.
Structure PositionDialog::structure() const
{
    return structure_from_key(m_structure->currentData().toString()).value_or(Structure::Call);
}

// Hidden rows keep their text, so switching away from a double and back loses nothing. _save reads
// the put fields for a double alone, so text left in them cannot get into a single calendar.
void PositionDialog::_show_structure()
{
    const Structure s = structure();
    const bool both = s == Structure::Double;
    for (QWidget* field : {static_cast<QWidget*>(m_put_strike), static_cast<QWidget*>(m_put_front_credit),
                           static_cast<QWidget*>(m_put_back_paid)})
        m_form->setRowVisible(field, both);
    // A double's first fields are its call calendar; the others name no side.
    const auto label = [this](QWidget* field, const QString& text) {
        if (auto* l = qobject_cast<QLabel*>(m_form->labelForField(field)))
            l->setText(text);
    };
    label(m_strike, both ? u"Call strike ($):"_s : u"Strike ($):"_s);
    label(m_front_credit, both ? u"Call front leg credit ($):"_s : u"Front leg credit ($):"_s);
    label(m_back_paid, both ? u"Call back leg paid ($):"_s : u"Back leg paid ($):"_s);
}

PositionDialog::~PositionDialog()
{
    // Cancels a chain lookup that may still be running, as nobody is left to show its result.
    m_pending.cancel();
}

// Not null, because choice_combo makes the combo editable. The combo owns the line edit, so
// callers must not delete it.
QLineEdit* PositionDialog::strike_edit() const
{
    return m_strike->lineEdit();
}

QLineEdit* PositionDialog::front_expiry_edit() const
{
    return m_front_expiry->lineEdit();
}

QLineEdit* PositionDialog::back_expiry_edit() const
{
    return m_back_expiry->lineEdit();
}

// Fills the fields from code and leaves m_existing alone: a dialog opened for adding still saves
// under a new id, whatever id the given position carries.
void PositionDialog::prefill(const Position& position)
{
    m_ticker->setText(position.ticker);
    m_structure->setCurrentIndex(m_structure->findData(structure_key(position.structure)));
    m_strike->setEditText(shortest_decimal(position.strike));
    const bool both = position.structure == Structure::Double;
    // The put fields are emptied for a single calendar, so figures from an earlier fill do not
    // come back when the structure is switched to double.
    m_put_strike->setEditText(both ? shortest_decimal(position.put_strike) : QString());
    m_put_front_credit->setText(both ? shortest_decimal(position.put_front_credit) : QString());
    m_put_back_paid->setText(both ? shortest_decimal(position.put_back_paid) : QString());
    m_front_expiry->setEditText(position.front_expiry);
    m_back_expiry->setEditText(position.back_expiry);
    m_front_credit->setText(shortest_decimal(position.front_credit));
    m_back_paid->setText(shortest_decimal(position.back_paid));
    m_contracts->setValue(position.contracts);
    m_notes->setText(position.notes);
    // Setting the ticker from code does not start the timer, so the chain has to be asked for
    // here.
    lookup_chain();
}

// Asks for a chain at most once in a row for the same ticker: "abc" and " ABC " both become "ABC"
// and are compared with m_asked. Typed texts survive the lookup, because set_choices swaps the
// lists and leaves the fields' contents.
void PositionDialog::lookup_chain()
{
    // This may be called while the timer is still running; stopping it prevents a second call for
    // the same typing.
    m_ticker_timer.stop();
    const QString ticker = m_ticker->text().trimmed().toUpper();
    if (!m_lookup || ticker.isEmpty() || ticker == m_asked)
        return;
    std::optional<QFuture<ChainChoices>> future = m_lookup(ticker);
    if (!future)
        return; // no session: the fields stay free text
    // Reached only with a new lookup in hand, so a failed attempt leaves m_asked unchanged and the
    // same ticker can be tried again later.
    m_pending.cancel();
    m_pending = *future;
    m_asked = ticker;
    // The old chain belongs to another ticker. While m_chain is empty nothing is checked, and the
    // loading note stays.
    m_chain.reset();
    for (QComboBox* combo : {m_front_expiry, m_back_expiry, m_strike, m_put_strike})
        set_choices(combo, {});
    m_chain_note->setText(u"Loading the %1 option chain…"_s.arg(ticker));
    m_chain_note->show();
    // The watcher is the dialog's: a chain arriving after it closed goes nowhere.
    auto* watcher = new QFutureWatcher<ChainChoices>(this);
    // Two guards: the ticker test drops an answer overtaken by a newer question, and the count
    // test drops a cancelled lookup, which finishes without a result to read.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, ticker] {
        watcher->deleteLater();
        if (ticker == m_asked && watcher->future().resultCount() > 0)
            _show_chain(watcher->result());
    });
    // Set after the connection, so a future that has already finished is still reported.
    watcher->setFuture(*future);
}

// m_chain is stored first because _offer_strikes reads it. A chain that could not be loaded comes
// through here too and ends in the error note. The signal goes out last, when lists and note are
// up to date.
void PositionDialog::_show_chain(const ChainChoices& choices)
{
    m_chain = choices;
    set_choices(m_front_expiry, choices.expirations);
    set_choices(m_back_expiry, choices.expirations);
    _offer_strikes();
    Q_EMIT chainShown(choices.ticker);
}

// Offers the strikes that both chosen expirations list for the right in question, since both legs
// of a calendar share one strike. Without a usable chain the lists stay as they are, but the check
// still runs so that the note is brought up to date.
void PositionDialog::_offer_strikes()
{
    if (m_chain && m_chain->known()) {
        const QString front = m_front_expiry->currentText().trimmed();
        const QString back = m_back_expiry->currentText().trimmed();
        const auto offer = [&](QComboBox* combo, OptionRight right) {
            QStringList strikes;
            for (const double s : m_chain->common_strikes(front, back, right))
                strikes << shortest_decimal(s);
            set_choices(combo, strikes);
            // The typed strike shows as the listed one it equals: "450" as "450.0".
            if (const auto typed = read_number(combo->currentText())) {
                const int at = int(strikes.indexOf(shortest_decimal(*typed)));
                if (at >= 0) {
                    // Selecting the item changes the text, and the blocker holds back that signal;
                    // one check at the end covers both strike fields.
                    const QSignalBlocker block(combo);
                    combo->setCurrentIndex(at);
                }
            }
        };
        // The main field takes puts for a put calendar and calls otherwise, including a double's
        // call side. The put field is filled even while hidden, so it is ready when the structure
        // changes.
        offer(m_strike, structure() == Structure::Put ? OptionRight::Put : OptionRight::Call);
        offer(m_put_strike, OptionRight::Put);
    }
    _check_against_chain();
}

// Sets the note for one of several states: nothing asked, still loading, no chain, entries not
// listed, or all in order. It is a warning and no barrier: _save does not look at the chain, so a
// position outside it can still be stored.
void PositionDialog::_check_against_chain()
{
    if (!m_chain) {
        // With a ticker already asked, the note says that the chain is loading, and it must stay
        // until the answer comes.
        if (m_asked.isEmpty())
            m_chain_note->hide();
        return;
    }
    if (!m_chain->known()) {
        m_chain_note->setText(u"No option chain for %1: %2"_s.arg(m_chain->ticker, m_chain->error));
        m_chain_note->show();
        return;
    }
    QStringList missing;
    const QString front = m_front_expiry->currentText().trimmed();
    const QString back = m_back_expiry->currentText().trimmed();
    // A blank date is not reported as missing; the trader may simply not have got there yet.
    for (const auto& [label, date] : {std::pair{u"front expiry"_s, front}, std::pair{u"back expiry"_s, back}}) {
        if (!date.isEmpty() && !m_chain->expirations.contains(date))
            missing << label % u' ' % date;
    }
    const Structure kind = structure();
    const auto check_strike = [&](QComboBox* combo, OptionRight right, const QString& label) {
        const auto strike = read_number(combo->currentText());
        // Strikes are looked up once both dates are filled in and listed, since an unlisted date
        // would make any strike look missing too. The strike must be there on both dates. For a
        // double, the put strike is looked up after the call strike has passed.
        if (strike && missing.isEmpty() && !front.isEmpty() && !back.isEmpty()
            && !(m_chain->has_strike(front, *strike, right) && m_chain->has_strike(back, *strike, right)))
            missing << label % u' ' % shortest_decimal(*strike) % u" on both expirations"_s;
    };
    check_strike(m_strike, kind == Structure::Put ? OptionRight::Put : OptionRight::Call,
                 kind == Structure::Put          ? u"put strike"_s
                     : kind == Structure::Double ? u"call strike"_s
                                                 : u"strike"_s);
    if (kind == Structure::Double)
        check_strike(m_put_strike, OptionRight::Put, u"put strike"_s);
    m_chain_note->setText(
        missing.isEmpty() ? QString() : u"Not in the %1 chain: %2."_s.arg(m_chain->ticker, missing.join(u", "_s)));
    m_chain_note->setVisible(!missing.isEmpty());
}

// Checks in the order of ticker, numbers, strikes and dates, and returns at the first problem with
// the dialog still open. The position is put together after the last check, so m_result is not
// left half filled.
void PositionDialog::_save()
{
    const auto invalid = [this](const QString& text) {
        show_message(this, QMessageBox::Warning, u"Invalid Input"_s, text);
    };

    const QString ticker = m_ticker->text().trimmed().toUpper();
    if (ticker.isEmpty()) {
        invalid(u"Ticker is required."_s);
        return;
    }

    const Structure kind = structure();
    const bool both = kind == Structure::Double;
    // The slots follow numeric_fields: 0 to 2 are strike, front credit and back paid, and 3 to 5
    // are the same three for the put side.
    double numbers[6] = {};
    QLineEdit* const numeric_fields[6] = {m_strike->lineEdit(),     m_front_credit,     m_back_paid,
                                          m_put_strike->lineEdit(), m_put_front_credit, m_put_back_paid};
    // Stops after three fields for a single calendar, so text left in the hidden put fields cannot
    // block the save.
    for (int i = 0; i < (both ? 6 : 3); ++i) {
        const auto v = read_number(numeric_fields[i]->text());
        if (!v) {
            invalid(u"Check numeric fields: could not convert string to float: '"_s + numeric_fields[i]->text()
                    + QLatin1Char('\''));
            return;
        }
        numbers[i] = *v;
    }
    // Strikes are doubles, so they are compared with a small tolerance and not for exact equality.
    if (both && std::fabs(numbers[3] - numbers[0]) <= 1e-6) {
        invalid(u"A double calendar needs two strikes: the put strike must differ from the call strike."_s);
        return;
    }

    const QString front_text = m_front_expiry->currentText().trimmed();
    const QString back_text = m_back_expiry->currentText().trimmed();
    const auto front = parse_iso_date(front_text);
    const auto back = parse_iso_date(back_text);
    if (!front || !back) {
        invalid(u"Expirations must be YYYY-MM-DD."_s);
        return;
    }
    // Equal dates are refused as well, as a calendar needs a back leg that outlives the front one.
    if (*back <= *front) {
        invalid(u"Back expiry must be after front expiry."_s);
        return;
    }

    Position p;
    // An edited position keeps its id and opening date, so it still counts as the same position; a
    // new one gets a fresh id and today's date.
    if (m_existing) {
        p.id = m_existing->id;
        p.opened_on = m_existing->opened_on;
    } else {
        p.id = new_position_id();
        p.opened_on = QDate::currentDate().toString(Qt::ISODate);
    }
    p.ticker = ticker;
    p.strike = numbers[0];
    p.front_expiry = front_text;
    p.back_expiry = back_text;
    p.front_credit = numbers[1];
    p.back_paid = numbers[2];
    p.structure = kind;
    // For a single calendar the put fields keep the defaults of Position.
    if (both) {
        p.put_strike = numbers[3];
        p.put_front_credit = numbers[4];
        p.put_back_paid = numbers[5];
    }
    p.contracts = m_contracts->value();
    p.notes = m_notes->text().trimmed();
    // Stored before accept(), which closes the dialog, so the result is ready for whoever was
    // waiting on it.
    m_result = std::move(p);
    accept();
}

} // namespace kestrive
