// The Positions, Settings and Logs pages of the main window, offscreen,
// against the in-process broker simulator.
#include "ui/charts.h"
#include "ui/main_window.h"
#include "ui/positions_live.h"
#include "ui/positions_page.h"

#include "base/applog.h"
#include "base/config.h"
#include "base/credentials.h"
#include "broker/chain_cache.h"
#include "core/positions.h"
#include "core/risk_display.h"
#include "scan/workers.h"
#include "session/api_session.h"
#include "stream/live.h"
#include "stream/quote_stream.h"
#include "ui/charts.h"
#include "ui/dialogs.h"
#include "ui/models.h"
#include "ui/theme.h"

#include "gui_fixture.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QTextBlock>

#include <sys/stat.h>

#include <cmath>
#include <memory>

using namespace kestrive;
using namespace Qt::StringLiterals;
using test::screenshot_path;
using json = nlohmann::ordered_json;

namespace {

// Answers the next question box with `answer`, keeping its title and text.
void answer_question(QMessageBox::StandardButton answer, QString* title = nullptr, QString* text = nullptr)
{
    // The callback runs later, when the box is already open, so it captures the two pointers by
    // value; the strings they point to must still exist then. Register the answer before the call
    // that opens the box, because that call does not return until the box is closed.
    test::when_modal([=](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        if (title)
            *title = box->windowTitle();
        if (text)
            *text = box->text();
        // Title and text are copied before this click, since the click ends the box. `answer` must
        // be one of the buttons the box offers: QMessageBox::button returns null for any other.
        box->button(answer)->click();
    });
}

// Fills the position dialog with `edit` applied to its fields, then confirms.
void fill_position_dialog(std::function<void(PositionDialog*)> edit)
{
    // `edit` is moved into the callback because the dialog opens only after this function has
    // returned. Anything `edit` captures by reference must outlive the pos_add or pos_edit call
    // that follows. A failed ASSERT leaves only the callback, so the dialog is then not confirmed.
    test::when_modal([edit = std::move(edit)](QWidget* w) {
        auto* dialog = qobject_cast<PositionDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        edit(dialog);
        dialog->confirm_button()->click();
    });
}

// Shared ground for the page tests: a simulator-backed session from the base fixture, message
// boxes collected in `m_boxes`, and helpers that build positions the simulator can really quote.
// The usual order in a test is store the positions, set the credentials, then create the window,
// because the window reads the file while it is being constructed.
class PagesTest : public test::WindowTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first, as the later steps build on it. With `true` the settings
        // page reports an OS keyring; one test probes again with `false` to see the other wording.
        test::WindowTest::SetUp();
        reprobe_keyring_for_tests(true);
        capture_boxes();
    }
    void TearDown() override
    {
        // The file opener hook and the keyring probe are set through free functions and outlast
        // the fixture object, so they are put back here. A hook left behind could still refer to a
        // local variable of a finished test.
        test::WindowTest::TearDown();
        set_file_opener_hook({});
        reprobe_keyring_for_tests();
    }

    // The window gets a raw pointer to the session, so it has to be destroyed before `m_session`
    // is replaced. The restart tests therefore call `w.reset()` first and assign the new session
    // afterwards.
    std::unique_ptr<MainWindow> make_window()
    {
        auto w = std::make_unique<MainWindow>(m_session.get());
        w->show();
        return w;
    }

    // A position whose two legs are listed and quoted on both sides in the
    // simulator: the `nth` such strike from the middle of the back expiration
    // (the sixth), with the third as the front.
    Position listed(const QString& id, const QString& ticker, int nth = 0)
    {
        // Each ticker used here needs at least six expirations: `at(5)` throws on a shorter list.
        // The same two indexes are used in `listed_put`, which is what lets a double share one
        // pair of expiries.
        const sim::SimTicker* t = m_sim.market().ticker(ticker);
        const sim::SimExpiration& front = t->expirations.at(2);
        const sim::SimExpiration& back = t->expirations.at(5);
        Position p;
        p.id = id;
        p.ticker = ticker;
        p.front_expiry = front.date.toString(Qt::ISODate);
        p.back_expiry = back.date.toString(Qt::ISODate);
        p.opened_on = QDate::currentDate().toString(Qt::ISODate);
        // The walk starts at the middle strike and goes up, while `listed_put` starts one below it
        // and goes down. With 10 strikes this visits indexes 5 to 9 and the put search 4 to 0, so
        // the two searches cannot land on the same entry.
        for (std::size_t i = back.strikes.size() / 2; i < back.strikes.size(); ++i) {
            const sim::SimStrike& b = back.strikes[i];
            for (const sim::SimStrike& f : front.strikes) {
                // `nth` is decremented only when the tests before it hold, so it counts usable
                // strikes and not visited ones. With `nth` 1 the first match compares 1 with 0,
                // fails and leaves 0; the second match compares 0 with 0 and is returned.
                if (f.strike == b.strike && !m_sim.market().is_illiquid(f.call_streamer)
                    && !m_sim.market().is_illiquid(b.call_streamer) && nth-- == 0) {
                    // Filled at today's mids, so the opening snapshot can be solved.
                    const auto mid = [this](const QString& sym) {
                        const sim::SimQuote q = *m_sim.market().quote(sym);
                        // Rounds the mid to whole cents, since (bid + ask) * 50 is the mid in
                        // cents. A quote of 1.10 at 1.20 gives 2.30 * 50 = 115, so 1.15.
                        return std::round((q.bid + q.ask) * 50.0) / 100.0;
                    };
                    p.strike = b.strike;
                    p.front_credit = mid(f.call_streamer);
                    p.back_paid = mid(b.call_streamer);
                    return p;
                }
            }
        }
        // An ASSERT cannot be used in a function that returns a value. This marks the test as
        // failed and lets it go on with a position that has no strike or prices.
        ADD_FAILURE() << "no quoted calendar for " << ticker.toStdString();
        return p;
    }

    // A put calendar as `listed` finds a call one, from the middle strike down.
    Position listed_put(const QString& id, const QString& ticker, int nth = 0)
    {
        // The call calendar supplies the id, ticker, expiries and opening date; structure, strike
        // and both prices are replaced below. A ticker therefore needs a quoted call calendar too,
        // or `listed` reports a failure of its own.
        Position p = listed(id, ticker);
        const sim::SimTicker* t = m_sim.market().ticker(ticker);
        const sim::SimExpiration& front = t->expirations.at(2);
        const sim::SimExpiration& back = t->expirations.at(5);
        p.structure = Structure::Put;
        // The index is unsigned, so it is tested before it is decremented: the body sees size/2 -
        // 1 first and 0 last, and the loop ends without wrapping below zero.
        for (std::size_t i = back.strikes.size() / 2; i-- > 0;) {
            const sim::SimStrike& b = back.strikes[i];
            for (const sim::SimStrike& f : front.strikes) {
                if (f.strike == b.strike && !m_sim.market().is_illiquid(f.put_streamer)
                    && !m_sim.market().is_illiquid(b.put_streamer) && nth-- == 0) {
                    const auto mid = [this](const QString& sym) {
                        const sim::SimQuote q = *m_sim.market().quote(sym);
                        return std::round((q.bid + q.ask) * 50.0) / 100.0;
                    };
                    p.strike = b.strike;
                    p.front_credit = mid(f.put_streamer);
                    p.back_paid = mid(b.put_streamer);
                    return p;
                }
            }
        }
        ADD_FAILURE() << "no quoted put calendar for " << ticker.toStdString();
        return p;
    }

    // A double: the call calendar `listed` finds and the put calendar `listed_put` finds.
    Position listed_double(const QString& id, const QString& ticker)
    {
        // Both halves take the second match, so a double uses other strikes than the plain
        // calendars that `listed` and `listed_put` return by default. The call half stays in the
        // ordinary strike and price fields and the put half goes to the `put_` fields.
        Position p = listed(id, ticker, 1);
        const Position put = listed_put(id, ticker, 1);
        p.structure = Structure::Double;
        p.put_strike = put.strike;
        p.put_front_credit = put.front_credit;
        p.put_back_paid = put.back_paid;
        return p;
    }

    // Writes the file a window will load. It must run before the window is created; a window that
    // already exists keeps the rows it has.
    void store(const std::vector<Position>& positions)
    {
        json raw = json::array();
        for (const Position& p : positions)
            raw.push_back(p.to_dict());
        save_positions_raw(raw);
    }

    // The table shows a proxy model whose row order may differ from the source, so the source row
    // is mapped before it is selected. The id has to exist, as the lookup result is dereferenced
    // unchecked.
    static void select(MainWindow& w, const QString& id)
    {
        const int row = *w.positions_model()->index_of_id(id);
        const QModelIndex at = w.positions_page()->widgets().proxy->mapFromSource(
            w.positions_model()->index(row, int(PositionColumn::Ticker)));
        w.positions_page()->widgets().table->selectRow(at.row());
    }

    // Returns a reference into the model's own rows. Ticks and edits change what it shows and
    // adding or removing rows can invalidate it, so tests that need figures to hold still take a
    // copy.
    static const Position& row(MainWindow& w, const QString& id)
    {
        return w.positions_model()->rows()[*w.positions_model()->index_of_id(id)];
    }

    // Tests that the three optionals are set, not that they differ from zero, so a P/L of exactly
    // 0 counts as live. The put legs of a double are not covered; its test checks them separately.
    static bool live(const Position& p) { return p.cur_pl && p.fwd_factor && p.opened_fwd_factor; }
    // What a failed wait for live figures prints.
    static std::string describe(const Position& p)
    {
        const auto v = [](const std::optional<double>& x) { return x ? std::to_string(*x) : std::string("-"); };
        return p.ticker.toStdString() + " " + p.front_sym.toStdString() + " " + p.back_sym.toStdString()
            + " px=" + v(p.underlying_price) + " f=" + v(p.f_bid) + "/" + v(p.f_ask) + " b=" + v(p.b_bid) + "/"
            + v(p.b_ask) + " ivs=" + v(p.front_iv) + "/" + v(p.back_iv) + " ff=" + v(p.fwd_factor)
            + " open ff=" + v(p.opened_fwd_factor) + " pl=" + v(p.cur_pl);
    }
};

} // namespace

// Follows stored positions through a whole run: the delayed start, the leg lookup, the first live
// figures, the opening snapshot reaching the file, a price move, and a restart that has to give
// back the persisted fields and nothing live.
TEST_F(PagesTest, StoredPositionsResolveStreamAndKeepTheirOpeningSnapshotAcrossARestart)
{
    store({listed(u"spy"_s, u"SPY"_s), listed(u"qqq"_s, u"QQQ"_s)});
    m_session->set_credentials(secret(), refresh());
    // Slow answers keep the resolve under way long enough to watch it.
    m_sim.set_rest_latency_ms(150);
    // Started before the window exists, so the time measured can only be longer than the window's
    // own delay. That makes the lower bound checked below hold on a slow machine as well.
    QElapsedTimer since_start;
    since_start.start();
    auto w = make_window();
    const PositionsViewWidgets& v = w->positions_page()->widgets();
    EXPECT_EQ(v.status->text(), u"No live connection"_s);
    EXPECT_EQ(v.total->text(), u"$0.00"_s);
    EXPECT_EQ(w->resolve_worker(), nullptr);

    ASSERT_TRUE(test::wait_until([&] { return w->resolve_worker() != nullptr; }));
    EXPECT_GE(since_start.elapsed(), POSITIONS_LIVE_DELAY_MS);
    QStringList seen;
    QString when_done;
    auto* worker = qobject_cast<PositionResolveWorker*>(w->resolve_worker());
    ASSERT_NE(worker, nullptr);
    // The label is read inside the slot, which relies on the window having connected its own slot
    // to this signal earlier: Qt runs slots in the order they were connected, so the label already
    // carries the new text.
    QObject::connect(worker, &PositionResolveWorker::statusChanged, w.get(), [&] { seen << v.status->text(); });
    QObject::connect(worker, &PositionResolveWorker::resolveFinished, w.get(), [&] { when_done = v.status->text(); });
    // The recorded text doubles as the flag for the finished signal, as it stays empty until that
    // slot has run.
    ASSERT_TRUE(test::wait_until([&] { return !when_done.isEmpty(); }));
    EXPECT_TRUE(seen.contains(u"Resolving QQQ chain…"_s)) << seen.join(u"; "_s).toStdString();
    EXPECT_EQ(when_done, u"Live: streaming 2 position(s)"_s);
    EXPECT_TRUE(w->positions_feed()->is_active());

    ASSERT_TRUE(test::wait_until([&] { return live(row(*w, u"spy"_s)) && live(row(*w, u"qqq"_s)); }));
    for (const QString& id : {u"spy"_s, u"qqq"_s}) {
        const Position& p = row(*w, id);
        EXPECT_TRUE(p.f_bid && p.f_ask && p.b_bid && p.b_ask && p.front_iv && p.back_iv);
        // P/L is the change in debit times 100 shares times contracts. A calendar entered for 1.10
        // and now worth 1.40 shows 0.30 * 100 * 2 = $60 with two contracts.
        EXPECT_DOUBLE_EQ(*p.cur_pl, (*p.cur_debit - p.entry_debit()) * 100 * p.contracts);
    }
    const double total = w->positions_model()->total_pl();
    EXPECT_EQ(v.total->text(), u"$"_s + QLocale(QLocale::English).toString(total, 'f', 2));

    // The snapshot is in the file after the refresh that took it.
    const double opened_spy = *row(*w, u"spy"_s).opened_fwd_factor;
    const double opened_qqq = *row(*w, u"qqq"_s).opened_fwd_factor;
    // Reads the file anew on every call, so it sees what is on disk and not what the window holds.
    // A missing id, a missing field and a field that is not a number all give an empty result,
    // which compares unequal to any factor.
    const auto stored_snapshot = [](const QString& id) -> std::optional<double> {
        for (const json& p : load_positions_raw())
            if (p.value("id", "") == id.toStdString() && p.contains("opened_fwd_factor")
                && p["opened_fwd_factor"].is_number())
                return p["opened_fwd_factor"].get<double>();
        return std::nullopt;
    };
    // The comparison is exact on purpose: the number has to come back from JSON as the same double
    // the window holds. The wait is needed because the figures can appear in the model before the
    // save that records them.
    ASSERT_TRUE(test::wait_until(
        [&] { return stored_snapshot(u"spy"_s) == opened_spy && stored_snapshot(u"qqq"_s) == opened_qqq; }));

    // A price move re-prices the positions but never retakes the snapshot, in the window or in the file.
    const double pl_before = *row(*w, u"spy"_s).cur_pl;
    // A 3% move, for example 400 to 412, is enough to change the P/L. The wait on the P/L comes
    // first, so the snapshot is compared only after a refresh at the new price has really
    // happened.
    m_sim.market().set_spot(u"SPY"_s, m_sim.market().spot(u"SPY"_s) * 1.03);
    ASSERT_TRUE(test::wait_until([&] { return *row(*w, u"spy"_s).cur_pl != pl_before; }));
    EXPECT_DOUBLE_EQ(*row(*w, u"spy"_s).opened_fwd_factor, opened_spy);
    EXPECT_EQ(stored_snapshot(u"spy"_s), opened_spy);

    w->switch_view(MainWindow::POSITIONS);
    QTest::qWait(50);
    ASSERT_TRUE(w->grab().save(screenshot_path(u"positions_streaming.png"_s)));

    // A copy, because the model goes away with the window. The file is read after the close, so it
    // includes whatever closing the window may have written.
    const std::vector<Position> before = w->positions_model()->rows();
    w->close();
    w.reset();
    const json saved = load_positions_raw();

    // A second start on the same state directory: the persisted fields are back,
    // as the file holds them and as the first window had them.
    m_session = std::make_unique<ApiSession>();
    // There is no wait between creating this window and checking its rows, so the checks see what
    // was loaded from the file and not figures from a new stream.
    auto again = std::make_unique<MainWindow>(m_session.get());
    ASSERT_EQ(again->positions_model()->rowCount(), 2);
    ASSERT_EQ(saved.size(), before.size());
    // File entries are matched to the old rows by position and the new window's rows by id, so a
    // change of order in the file would show up here.
    for (std::size_t i = 0; i < before.size(); ++i) {
        const Position& back = row(*again, before[i].id);
        EXPECT_EQ(back.to_dict(), saved[i]);
        EXPECT_EQ(back.to_dict(), before[i].to_dict());
        EXPECT_FALSE(back.cur_pl.has_value()); // live figures are not persisted
    }
    EXPECT_DOUBLE_EQ(*row(*again, u"spy"_s).opened_fwd_factor, opened_spy);
}

// Covers the two structures other than a plain call calendar: which option symbols they stream,
// how a double combines its four legs, how both appear in the table and chart, and whether the
// structure survives a restart.
TEST_F(PagesTest, APutAndADoubleStreamEveryLegAndComeBackAfterARestart)
{
    store({listed_put(u"put"_s, u"QQQ"_s), listed_double(u"dbl"_s, u"SPY"_s)});
    m_session->set_credentials(secret(), refresh());
    auto w = make_window();
    // `live` looks only at figures common to all structures, so the four put-side quotes of the
    // double are required as well. Without them the debit computed below could dereference an
    // empty optional.
    const auto streaming = [&] {
        const Position& d = row(*w, u"dbl"_s);
        return live(row(*w, u"put"_s)) && live(d) && d.pf_bid && d.pf_ask && d.pb_bid && d.pb_ask;
    };
    ASSERT_TRUE(test::wait_until(streaming)) << describe(row(*w, u"put"_s)) << "\n" << describe(row(*w, u"dbl"_s));
    // Both underlyings, the put calendar's two legs and the double's four.
    EXPECT_TRUE(test::wait_until([&] {
        return w->positions_page()->widgets().status->text() == u"Live: 8 symbol(s) streaming"_s;
    })) << w->positions_page()->widgets().status->text().toStdString();

    // The put calendar streams puts; the double its two calls and two puts.
    const Position& put = row(*w, u"put"_s);
    const Position& dbl = row(*w, u"dbl"_s);
    // Picks the two-digit year, month and day out of the ISO date, the six digits that come before
    // the C or P in an option symbol. The same code is checked against the double, so both
    // tickers' third expirations must fall on the same day.
    const QString put_code = put.front_expiry.mid(2, 2) + put.front_expiry.mid(5, 2) + put.front_expiry.mid(8, 2);
    EXPECT_TRUE(put.front_sym.contains(put_code + u'P')) << put.front_sym.toStdString();
    EXPECT_TRUE(dbl.front_sym.contains(put_code + u'C')) << dbl.front_sym.toStdString();
    EXPECT_TRUE(dbl.put_front_sym.contains(put_code + u'P')) << dbl.put_front_sym.toStdString();
    EXPECT_TRUE(put.f_bid && put.b_ask && dbl.f_bid && dbl.b_ask);

    // The double's debit is both calendars' mids, its P/L against both calendars' fills.
    const auto mid = [](const std::optional<double>& bid, const std::optional<double>& ask) {
        return (*bid + *ask) / 2.0;
    };
    // `dbl` refers to a row that later ticks rewrite, and the row is gone once the window closes.
    // The copy keeps quotes, debit and P/L from one moment together and is still needed after the
    // restart.
    const Position held = dbl;
    // Back mid minus front mid, summed over both calendars. With calls at 3.00 and 2.00 and puts
    // at 2.50 and 1.80 the debit is 1.00 + 0.70 = 1.70; had it been entered for 1.50, the P/L
    // would be $20 per contract.
    const double debit = mid(held.b_bid, held.b_ask) - mid(held.f_bid, held.f_ask) + mid(held.pb_bid, held.pb_ask)
        - mid(held.pf_bid, held.pf_ask);
    EXPECT_NEAR(*held.cur_debit, debit, 1e-9);
    EXPECT_NEAR(*held.cur_pl,
                (debit - (held.back_paid - held.front_credit + held.put_back_paid - held.put_front_credit)) * 100
                    * held.contracts,
                1e-6);

    // Each names its strikes by side, and both count in the book's greeks.
    const auto strike_cell = [&](const QString& id) {
        // Asks the source model directly, so the row from `index_of_id` needs no mapping through
        // the table's proxy.
        return w->positions_model()
            ->index(*w->positions_model()->index_of_id(id), int(PositionColumn::Strike))
            .data()
            .toString();
    };
    EXPECT_EQ(strike_cell(u"put"_s), QString(QString::number(put.strike) + u'P'));
    EXPECT_EQ(strike_cell(u"dbl"_s),
              QString(QString::number(dbl.strike) + u"C/" + QString::number(dbl.put_strike) + u'P'));
    const QModelIndex dbl_strike =
        w->positions_model()->index(*w->positions_model()->index_of_id(u"dbl"_s), int(PositionColumn::Strike));
    EXPECT_EQ(dbl_strike.data(Qt::ToolTipRole).toString(),
              u"Double calendar: call calendar at %1, put calendar at %2"_s.arg(fmt_money(dbl.strike),
                                                                                fmt_money(dbl.put_strike)));
    EXPECT_EQ(book_greeks(w->positions_model()->rows()).known, 2);

    w->switch_view(MainWindow::POSITIONS);
    w->resize(1400, 600);
    select(*w, u"dbl"_s);
    QTest::qWait(50);
    ASSERT_TRUE(w->grab().save(screenshot_path(u"positions-double.png"_s)));

    // Its chart is both calendars: the call one above, the put one beside it.
    std::optional<ChartValues> charted;
    // The signal hands over the values the chart would be drawn from, so they can be checked
    // without reading a window. It has to be emitted before `pos_chart` returns, as the assertion
    // follows with no wait.
    QObject::connect(w->positions_page(), &PositionsPage::chartRequested,
                     [&charted](const ChartValues& v) { charted = v; });
    w->positions_page()->pos_chart();
    ASSERT_TRUE(charted);
    EXPECT_EQ(charted->strike, dbl.strike);
    EXPECT_EQ(charted->right, OptionRight::Call);
    ASSERT_TRUE(charted->put_side);
    EXPECT_EQ(charted->put_side->strike, dbl.put_strike);
    EXPECT_EQ(charted->put_side->front_credit, dbl.put_front_credit);
    EXPECT_EQ(charted->put_side->back_paid, dbl.put_back_paid);
    EXPECT_GT(charted->put_side->back_iv, 0.0) << "the put calendar's live IV draws its curve";
    select(*w, u"put"_s);
    w->positions_page()->pos_chart();
    EXPECT_EQ(charted->right, OptionRight::Put);
    EXPECT_FALSE(charted->put_side);

    // Entries keep the order in which they were stored: the put is entry 0 and the double entry 1,
    // which is the one compared below.
    const json saved = load_positions_raw();
    w->close();
    w.reset();
    m_session = std::make_unique<ApiSession>();
    auto again = std::make_unique<MainWindow>(m_session.get());
    ASSERT_EQ(again->positions_model()->rowCount(), 2);
    EXPECT_EQ(row(*again, u"dbl"_s).to_dict(), saved[1]);
    EXPECT_EQ(row(*again, u"dbl"_s).structure, Structure::Double);
    EXPECT_EQ(row(*again, u"dbl"_s).put_back_paid, held.put_back_paid);
    EXPECT_EQ(row(*again, u"put"_s).structure, Structure::Put);
}

// Checks how adding and editing interact with the single resolver. A position added during a
// lookup waits for a later start, an edit of the notes keeps everything resolved, and a new strike
// discards the legs and the snapshot so that both are made again.
TEST_F(PagesTest, AddEditAndReResolveWithOneResolverAtATime)
{
    store({listed(u"spy"_s, u"SPY"_s)});
    m_session->set_credentials(secret(), refresh());
    // Slow answers keep the first lookup running while the dialog is filled in and confirmed. If
    // it finished sooner, the check that no second worker appears would prove nothing.
    m_sim.set_rest_latency_ms(250);
    auto w = make_window();
    ASSERT_TRUE(test::wait_until([&] { return w->resolve_worker() != nullptr; }));
    // Kept for comparison only. The worker ends during the test, so this pointer must not be
    // dereferenced later.
    QThread* first = w->resolve_worker();

    // Added while the resolve runs: no second worker; it waits, unresolved.
    Position added = listed(u"-"_s, u"KO"_s);
    fill_position_dialog([&](PositionDialog* d) {
        d->ticker_edit()->setText(added.ticker);
        d->strike_edit()->setText(QString::number(added.strike));
        d->front_expiry_edit()->setText(added.front_expiry);
        d->back_expiry_edit()->setText(added.back_expiry);
        d->front_credit_edit()->setText(u"1.10"_s);
        d->back_paid_edit()->setText(u"2.20"_s);
    });
    // The dialog is modal, so this returns only after the callback registered above has confirmed
    // it. The new row and the file can be checked at once.
    w->positions_page()->pos_add();
    ASSERT_EQ(w->positions_model()->rowCount(), 2);
    EXPECT_EQ(w->resolve_worker(), first);
    EXPECT_EQ(load_positions_raw().size(), 2u);
    // The id "-" given to `listed` is not passed to the dialog. The stored position has an id of
    // its own, and it is read here because the later lookups need it.
    const QString ko = w->positions_model()->rows()[1].id;
    EXPECT_FALSE(ko.isEmpty());

    ASSERT_TRUE(test::wait_until([&] { return live(row(*w, u"spy"_s)); }));
    EXPECT_TRUE(row(*w, ko).front_sym.isEmpty());
    EXPECT_EQ(w->positions_page()->widgets().status->text().startsWith(u"Live: "_s), true);

    // The edit below must find no worker running. Its live start can then create a new one, and
    // that one picks up the position added earlier.
    ASSERT_TRUE(test::wait_until([&] { return w->resolve_worker() == nullptr; }));
    // Only the notes change: symbols, live figures and the opening factor stay.
    const Position spy = row(*w, u"spy"_s);
    select(*w, u"spy"_s);
    fill_position_dialog([](PositionDialog* d) { d->notes_edit()->setText(u"roll in March"_s); });
    w->positions_page()->pos_edit();
    {
        const Position& p = row(*w, u"spy"_s);
        EXPECT_EQ(p.notes, u"roll in March"_s);
        EXPECT_EQ(p.front_sym, spy.front_sym);
        EXPECT_EQ(p.back_sym, spy.back_sym);
        EXPECT_EQ(p.opened_fwd_factor, spy.opened_fwd_factor);
        EXPECT_EQ(p.cur_pl, spy.cur_pl);
        EXPECT_EQ(p.opened_on, spy.opened_on);
    }
    EXPECT_EQ(load_positions_raw()[0]["notes"], "roll in March");
    // That edit's live start resolved the waiting position.
    ASSERT_TRUE(test::wait_until([&] { return !row(*w, ko).front_sym.isEmpty(); }));
    ASSERT_TRUE(test::wait_until([&] { return w->resolve_worker() == nullptr; }));

    // A new strike: the legs and the opening snapshot go, then come back resolved.
    const double strike = listed(u"x"_s, u"SPY"_s, 1).strike;
    // The new strike is the second quoted one from the middle, while the stored position has the
    // first. It is thus certain to differ and can still be resolved and priced.
    select(*w, u"spy"_s);
    fill_position_dialog([&](PositionDialog* d) { d->strike_edit()->setText(QString::number(strike)); });
    w->positions_page()->pos_edit();
    {
        const Position& p = row(*w, u"spy"_s);
        EXPECT_DOUBLE_EQ(p.strike, strike);
        EXPECT_TRUE(p.front_sym.isEmpty());
        EXPECT_FALSE(p.opened_fwd_factor.has_value());
        EXPECT_FALSE(p.cur_pl.has_value());
    }
    // The edit itself starts the lookup, before control returns to the event loop, so no wait is
    // needed. The blanks checked above are visible only because the answer cannot have been
    // handled yet.
    ASSERT_NE(w->resolve_worker(), nullptr);
    ASSERT_TRUE(test::wait_until([&] { return live(row(*w, u"spy"_s)); }));
    EXPECT_NE(row(*w, u"spy"_s).front_sym, spy.front_sym);
    EXPECT_NE(row(*w, u"spy"_s).opened_fwd_factor, spy.opened_fwd_factor);
}

// One position resolves and one does not. The failure has to stay on its own row: it shows an
// error and a log line, while the other position streams, is counted and can be charted as usual.
TEST_F(PagesTest, AFailedLegLookupIsShownAndNeitherStreamedNorCounted)
{
    Position bad = listed(u"bad"_s, u"QQQ"_s);
    // No front strike of 0.5 is listed, so the lookup fails on the strike although ticker and
    // expiries are valid. The error text checked below names exactly this case.
    bad.strike = 0.5;
    store({listed(u"spy"_s, u"SPY"_s), bad});
    m_session->set_credentials(secret(), refresh());
    auto w = make_window();
    QString when_done;
    ASSERT_TRUE(test::wait_until([&] { return w->resolve_worker() != nullptr; }));
    QObject::connect(qobject_cast<PositionResolveWorker*>(w->resolve_worker()), &PositionResolveWorker::resolveFinished,
                     w.get(), [&] { when_done = w->positions_page()->widgets().status->text(); });
    ASSERT_TRUE(test::wait_until([&] { return live(row(*w, u"spy"_s)); })) << describe(row(*w, u"spy"_s));
    EXPECT_EQ(when_done, u"Live: streaming 1 position(s)"_s);
    const Position& p = row(*w, u"bad"_s);
    ASSERT_TRUE(p.resolve_error.has_value());
    EXPECT_EQ(*p.resolve_error, u"QQQ: no front strike 0.5 on "_s + bad.front_expiry);
    EXPECT_FALSE(p.cur_pl || p.underlying_price);
    // Only SPY and its two legs stream; the failed position adds nothing, not even its ticker.
    EXPECT_EQ(w->quote_stream()->subscribed_count(), 3);
    EXPECT_TRUE(w->logs_page()->log_view()->toPlainText().contains(
        u"[ERRO] Position QQQ chain resolve failed: QQQ: no front strike 0.5 on "_s + bad.front_expiry));

    // Charting it: no live price and no opening price.
    select(*w, u"bad"_s);
    w->positions_page()->pos_chart();
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].title, u"No live price"_s);
    EXPECT_EQ(m_boxes[0].text,
              u"No live underlying price yet for QQQ. Wait for the live stream to populate before charting."_s);
    // The live one charts, as a window of the main window's.
    select(*w, u"spy"_s);
    w->positions_page()->pos_chart();
    ASSERT_EQ(w->chart_windows().size(), 1u);
    EXPECT_TRUE(w->chart_windows()[0]->isVisible());
    EXPECT_EQ(w->chart_windows()[0]->parent(), w.get());
    // `m_boxes` keeps every box shown during the test, so a count that is still 1 means that
    // charting the live position raised no message.
    EXPECT_EQ(m_boxes.size(), 1u);
    // Drawn for the position's contracts, with its live P/L marked at the live price.
    const Position& spy = row(*w, u"spy"_s);
    auto* chart = qobject_cast<PLChartWindow*>(w->chart_windows()[0]);
    ASSERT_NE(chart, nullptr);
    // The chart is drawn for at least one contract, so a position stored with 0 contracts would be
    // charted as 1.
    EXPECT_EQ(chart->panel()->contracts(), std::max(spy.contracts, 1));
    ASSERT_TRUE(spy.cur_pl.has_value());
    EXPECT_EQ(chart->panel()->current_pl(), spy.cur_pl);
    EXPECT_DOUBLE_EQ(chart->panel()->front_iv(), spy.front_iv.value_or(0.0));
}

// Runs without credentials, so rows change only through the actions under test. It covers actions
// with nothing selected, a chart refused for its expiry, both answers to the removal question, and
// the feed being released with the last position.
TEST_F(PagesTest, RemovingAsksFirstAndTheLastRemovalStopsTheFeed)
{
    Position today = listed(u"a"_s, u"AAPL"_s);
    today.front_expiry = QDate::currentDate().toString(Qt::ISODate);
    // Nothing streams here, so this opening price is what gets `pos_chart` past its check for a
    // price. Without it the box would say there is no live price and the expiry check would not be
    // reached.
    today.opened_underlying_price = 190.0;
    store({today, listed(u"b"_s, u"MSFT"_s)});
    auto w = make_window(); // no grant: nothing resolves, the positions stay put

    // Nothing selected: the actions are disabled and, called anyway, do nothing.
    EXPECT_FALSE(w->positions_page()->widgets().remove->isEnabled());
    // The buttons are disabled without a selection, but the slots can still be called directly, so
    // each one has to cope with an empty selection by itself.
    w->positions_page()->pos_edit();
    w->positions_page()->pos_remove();
    w->positions_page()->pos_chart();
    EXPECT_TRUE(m_boxes.empty());
    EXPECT_EQ(w->positions_model()->rowCount(), 2);

    // A front expiry of today cannot be charted.
    select(*w, u"a"_s);
    w->positions_page()->pos_chart();
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].title, u"Bad DTE"_s);
    EXPECT_TRUE(m_boxes[0].text.startsWith(u"AAPL: front DTE=0, back DTE="_s)) << m_boxes[0].text.toStdString();
    EXPECT_TRUE(m_boxes[0].text.endsWith(u". The chart needs a future front expiry and back > front."_s));

    QString title, text;
    // Registered before the removal, because the question blocks inside `pos_remove` until it is
    // answered. The No answer is tried first, so the row is still there for the Yes.
    answer_question(QMessageBox::No, &title, &text);
    w->positions_page()->pos_remove();
    EXPECT_EQ(title, u"Remove Position"_s);
    EXPECT_EQ(
        text,
        u"Remove AAPL %1 %2/%3?"_s.arg(QString::number(today.strike, 'f', 2), today.front_expiry, today.back_expiry));
    EXPECT_EQ(w->positions_model()->rowCount(), 2);

    answer_question(QMessageBox::Yes);
    w->positions_page()->pos_remove();
    ASSERT_EQ(w->positions_model()->rowCount(), 1);
    EXPECT_EQ(load_positions_raw().size(), 1u);

    // The last one: the positions feed lets go of the stream.
    w->positions_live()->subscribe_positions();
    // With no credentials, no lookup ends in a subscription, so the subscription is started by
    // hand. The feed has to be active first, or finding it inactive after the last removal would
    // show nothing.
    EXPECT_TRUE(w->positions_feed()->is_active());
    select(*w, u"b"_s);
    answer_question(QMessageBox::Yes);
    w->positions_page()->pos_remove();
    EXPECT_EQ(w->positions_model()->rowCount(), 0);
    EXPECT_FALSE(w->positions_feed()->is_active());
    EXPECT_EQ(w->positions_page()->widgets().status->text(), u"No live connection"_s);
    // The file has to hold an empty array after the last removal, not the old entry.
    EXPECT_EQ(load_positions_raw(), json::array());
    EXPECT_EQ(w->positions_page()->widgets().total->text(), u"$0.00"_s);
}

TEST_F(PagesTest, TotalShowsDollarsWithSeparatorsAndItsTone)
{
    store({listed(u"a"_s, u"SPY"_s), listed(u"b"_s, u"QQQ"_s)});
    auto w = make_window();
    QLabel* total = w->positions_page()->widgets().total;
    // A plain label with the same role shows which colour the style sheet gives a total that has
    // no tone. It has to be polished before its palette is read, as style sheet colours are
    // applied at that point.
    QLabel probe(w.get());
    probe.setProperty("role", u"metric"_s);
    probe.ensurePolished();
    const QColor inherited = probe.palette().color(QPalette::WindowText);
    struct Case {
        std::optional<double> a, b;
        QString text, tone;
    };
    // The sum decides both text and tone. An absent P/L adds nothing, 40 and -40 cancel to a total
    // without a tone, and 1234567 + 0.891 is cut to two decimals as 1,234,567.89. The minus sign
    // follows the dollar sign.
    const Case cases[] = {
        {std::nullopt, std::nullopt, u"$0.00"_s, u""_s},
        {-25.0, -50.0, u"$-75.00"_s, u"negative"_s},
        {2000.0, 500.0, u"$2,500.00"_s, u"positive"_s},
        {1234567.0, 0.891, u"$1,234,567.89"_s, u"positive"_s},
        {40.0, -40.0, u"$0.00"_s, u""_s},
        {-1500.5, std::nullopt, u"$-1,500.50"_s, u"negative"_s},
    };
    for (const Case& c : cases) {
        // The values are written straight into the rows, which does not tell the page anything, so
        // the total has to be refreshed by hand afterwards.
        w->positions_model()->rows()[0].cur_pl = c.a;
        w->positions_model()->rows()[1].cur_pl = c.b;
        w->positions_page()->update_positions_total();
        EXPECT_EQ(total->text(), c.text);
        EXPECT_EQ(total->property("tone").toString(), c.tone) << c.text.toStdString();
        // Checking the property alone would not be enough. Qt does not restyle a widget when a
        // dynamic property changes, so the palette shows whether the label was also polished
        // again. Going through the cases with one label tests the way back to no tone too.
        const QColor shown = total->palette().color(QPalette::WindowText);
        if (c.tone == u"negative"_s)
            EXPECT_EQ(shown, qcolor(T::NEGATIVE));
        else if (c.tone == u"positive"_s)
            EXPECT_EQ(shown, qcolor(T::POSITIVE));
        else
            EXPECT_EQ(shown, inherited) << c.text.toStdString();
    }
}

TEST_F(PagesTest, ReconnectForgetsTheLegsAndResolvesThemAgain)
{
    store({listed(u"spy"_s, u"SPY"_s)});
    m_session->set_credentials(secret(), refresh());
    auto w = make_window();
    ASSERT_TRUE(test::wait_until([&] { return live(row(*w, u"spy"_s)); }));
    ASSERT_TRUE(test::wait_until([&] { return w->resolve_worker() == nullptr; }));
    // Counted only after the worker has gone, so that no request still under way can raise the
    // number later.
    const int chains = m_sim.chain_requests();
    const QString front = row(*w, u"spy"_s).front_sym;

    w->positions_page()->widgets().reconnect->click();
    // The click clears the symbols and starts the new worker before it returns. Checked any later,
    // the symbols might already have been filled in again.
    EXPECT_TRUE(row(*w, u"spy"_s).front_sym.isEmpty());
    ASSERT_NE(w->resolve_worker(), nullptr);
    ASSERT_TRUE(test::wait_until([&] { return row(*w, u"spy"_s).front_sym == front; }));
    ASSERT_TRUE(test::wait_until([&] { return w->positions_feed()->is_active(); }));
    EXPECT_EQ(m_sim.chain_requests(), chains) << "the chain resolved a moment ago comes from the cache";
}

// Goes through the settings page in order: the texts for a fresh configuration, clearing the
// caches before there is a client, a change made in the filters dialog, and the same change seen
// by a second window that has no credential store.
TEST_F(PagesTest, SettingsPageSummarisesAndClearsTheCaches)
{
    // QFile does not create missing directories, and no window has run yet that could have made
    // this one. The content of the two files does not matter; only their removal is checked.
    QDir().mkpath(m_home.state_dir());
    for (const char* name : {"ticker_info.json", "chain_cache.bin"}) {
        QFile f(m_home.state_dir() + u"/"_s + QString::fromLatin1(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{}");
    }
    auto w = make_window();
    const SettingsViewWidgets& v = w->settings_page()->widgets();
    EXPECT_EQ(v.summary->text(), u"Front 21±0 DTE  ·  Back 45±0 DTE  ·  Midpoint  ·  min $10.00  ·  cache TTL 7d"_s);
    EXPECT_EQ(v.session_text->text(),
              u"Signed in to the local simulator with a read-only OAuth grant. Credentials are stored in the OS "
              "keyring."_s);
    // A button reads a single ampersand as a shortcut marker, so the text holds two and shows one.
    // The card headings below are labels and hold just one.
    EXPECT_EQ(v.open_filters->text(), u"Open filters && scan settings"_s);
    EXPECT_EQ(v.sign_out->property("variant").toString(), u"danger"_s);
    QStringList headings;
    // Cards are found by object name, and the first item in each card's layout must be its heading
    // label. An item that is no label would give a null cast here.
    for (QFrame* card : w->stack()->widget(MainWindow::SETTINGS)->findChildren<QFrame*>(u"Card"_s))
        headings << qobject_cast<QLabel*>(card->layout()->itemAt(0)->widget())->text();
    EXPECT_EQ(headings, (QStringList{u"SESSION"_s, u"SCAN PARAMETERS"_s, u"RISK & EXITS"_s, u"TICKER DATA CACHE"_s}));

    // Before any scan there is no client: no chains in memory, both files go.
    test::LogCapture logs;
    v.clear_cache->click();
    EXPECT_FALSE(QFileInfo::exists(m_home.state_dir() + u"/ticker_info.json"_s));
    EXPECT_FALSE(QFileInfo::exists(m_home.state_dir() + u"/chain_cache.bin"_s));
    EXPECT_TRUE(logs.has(u"INFO Caches cleared: ticker info + 0 option chain(s) (memory and disk)"_s));
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].title, u"Cache cleared"_s);
    EXPECT_EQ(m_boxes[0].text,
              u"Ticker info cache cleared, along with 0 cached option chain(s). The next scan will refetch earnings, "
              "dividends, market caps and chains for all tickers."_s);

    // The summary follows an accepted filters dialog.
    test::when_modal([](QWidget* modal) {
        auto* dialog = qobject_cast<FiltersDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->front_dte_spin()->setValue(9);
        dialog->save_button()->click();
    });
    v.open_filters->click();
    // Only the front part differs from the first summary, so accepting the dialog must not have
    // altered the other settings.
    EXPECT_EQ(v.summary->text(), u"Front 9±0 DTE  ·  Back 45±0 DTE  ·  Midpoint  ·  min $10.00  ·  cache TTL 7d"_s);

    w->switch_view(MainWindow::SETTINGS);
    QTest::qWait(50);
    ASSERT_TRUE(w->grab().save(screenshot_path(u"settings_page.png"_s)));

    // The same settings come back with the next window.
    w->close();
    w.reset();
    m_session = std::make_unique<ApiSession>();
    // Has to come before the next window is created, so that its session text is written for a
    // system without a credential store. TearDown probes again for the tests that follow.
    reprobe_keyring_for_tests(false);
    auto again = make_window();
    EXPECT_TRUE(again->settings_page()->widgets().summary->text().startsWith(u"Front 9±0 DTE"_s));
    EXPECT_EQ(again->settings_page()->widgets().session_text->text(),
              u"Signed in to the local simulator with a read-only OAuth grant. No OS credential store is "
              "available, so credentials are not saved between runs."_s);
}

TEST_F(PagesTest, ClearingTheCacheCountsTheChainsInMemory)
{
    store({listed(u"spy"_s, u"SPY"_s), listed(u"qqq"_s, u"QQQ"_s)});
    m_session->set_credentials(secret(), refresh());
    auto w = make_window();
    ASSERT_TRUE(test::wait_until([&] { return live(row(*w, u"spy"_s)) && live(row(*w, u"qqq"_s)); }));
    w->settings_page()->widgets().clear_cache->click();
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_TRUE(m_boxes[0].text.startsWith(u"Ticker info cache cleared, along with 2 cached option chain(s)."_s))
        << m_boxes[0].text.toStdString();
    // `clear` reports how many chains it dropped. A result of 0 shows that the button had already
    // emptied the cache in memory and had not merely counted it.
    EXPECT_EQ(m_session->peek()->chains().clear(), 0);
}

TEST_F(PagesTest, LogsPageFollowsTheLogFromAnyThread)
{
    // Logged before there is a page to receive it. The view must not contain it later, which shows
    // that the page follows new lines and does not load the log file.
    log().info(u"before the window"_s);
    auto w = make_window();
    QPlainTextEdit* view = w->logs_page()->log_view();
    EXPECT_FALSE(view->toPlainText().contains(u"before the window"_s));
    EXPECT_TRUE(view->toPlainText().contains(u"[INFO] Kestrive started"_s));
    EXPECT_TRUE(view->isReadOnly());

    std::unique_ptr<QThread> worker(QThread::create([] {
        log().warning(u"from a worker"_s);
        log().debug(u"and more"_s);
    }));
    // Waiting for the thread blocks the GUI thread, so lines from the worker reach the view only
    // once `wait_until` lets events run. Waiting for the second line and then looking for both
    // next to each other also checks their order.
    worker->start();
    worker->wait();
    ASSERT_TRUE(test::wait_until([&] { return view->toPlainText().contains(u"[DEBU] and more"_s); }));
    EXPECT_TRUE(view->toPlainText().contains(u"[WARN] from a worker\n[DEBU] and more"_s));

    w->switch_view(MainWindow::LOGS);
    QTest::qWait(50);
    ASSERT_TRUE(w->grab().save(screenshot_path(u"logs_page.png"_s)));
}

// The page alone: its bound, its buttons and the log file.
TEST_F(PagesTest, LogsPageKeepsItsBoundClearsAndOpensTheFile)
{
    LogsPage page;
    QPlainTextEdit* view = page.log_view();
    for (int i = 0; i < MAX_LOG_LINES + 20; ++i)
        page.append_log(u"DEBU"_s, u"line %1"_s.arg(i));
    EXPECT_EQ(view->document()->blockCount(), MAX_LOG_LINES);
    EXPECT_EQ(view->document()->firstBlock().text(), u"[DEBU] line 20"_s);
    EXPECT_EQ(view->document()->lastBlock().text(), u"[DEBU] line %1"_s.arg(MAX_LOG_LINES + 19));

    page.clear_button()->click();
    EXPECT_EQ(view->toPlainText(), QString());
    // Logged on the GUI thread, so the line is in the view without a wait. The exact comparison
    // below also shows that clearing left nothing behind, not even an empty first line.
    log().error(u"after clearing"_s);
    EXPECT_GT(QFileInfo(LOG_PATH()).size(), 0); // the file keeps them
    EXPECT_EQ(view->toPlainText(), u"[ERRO] after clearing"_s);

    // Opening the file: handed to the desktop; when that fails, its path is shown.
    QStringList opened;
    // The hook stands in for the desktop and returns whether opening worked. It refers to `opened`
    // on this test's stack, so it is replaced below and removed in TearDown.
    set_file_opener_hook([&](const QString& path) {
        opened << path;
        return true;
    });
    page.open_button()->click();
    EXPECT_EQ(opened, QStringList{LOG_PATH()});
    EXPECT_TRUE(m_boxes.empty());
    set_file_opener_hook([](const QString&) { return false; });
    page.open_button()->click();
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(m_boxes[0].title, u"Log File"_s);
    EXPECT_EQ(m_boxes[0].text, u"Log location:\n"_s + LOG_PATH());
}

#ifdef KESTRIVE_POSITIONS_CHILD
// The application killed while its positions stream and save: the file it
// leaves always parses and holds every position.
TEST_F(PagesTest, KillingTheAppWhileItSavesNeverTruncatesThePositions)
{
    constexpr int N = 6;
    auto* rng = QRandomGenerator::global();
    // Counts the rounds in which the file changed between the first look and the kill. If it
    // stayed 0, no save would have been seen and the intact files would prove nothing about
    // killing during saves.
    int rewritten = 0;
    for (int round = 0; round < 3; ++round) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child gets the test's home directory, so it writes the same positions file that this
        // process reads. Its error output goes straight to the test's own, and only standard
        // output is searched for the ready word.
        env.insert(u"HOME"_s, m_home.path());
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QString::fromUtf8(KESTRIVE_POSITIONS_CHILD), {QString::number(N)});
        ASSERT_TRUE(child.waitForStarted());
        QByteArray out;
        QElapsedTimer waited;
        waited.start();
        // Output is collected across reads, so the word is found even when it arrives in two
        // pieces. The loop also ends when the child exits or after 90 seconds, and the assertion
        // below then prints what did arrive.
        while (!out.contains("streaming") && child.state() == QProcess::Running && waited.elapsed() < 90000) {
            child.waitForReadyRead(1000);
            out += child.readAllStandardOutput();
        }
        ASSERT_TRUE(out.contains("streaming")) << out.toStdString();
        // Saves run every flush interval now; die somewhere among them.
        const QString path = m_home.state_dir() + u"/positions.json"_s;
        const QDateTime saved = QFileInfo(path).fileTime(QFileDevice::FileModificationTime);
        // `bounded(900)` gives 0 to 899, so the child lives another 300 to 1199 ms. The random
        // length moves the kill to a different point between or within saves in each round.
        QTest::qWait(300 + rng->bounded(900));
        // A new QFileInfo is made for each reading, because an existing one may answer from its
        // cache and hide a rewrite.
        rewritten += QFileInfo(path).fileTime(QFileDevice::FileModificationTime) != saved ? 1 : 0;
        // On Unix this sends SIGKILL, which the child cannot handle, so no closing code can finish
        // a save. Waiting for its end makes sure nothing writes to the file while it is read
        // below.
        child.kill();
        child.waitForFinished();

        QFile file(m_home.state_dir() + u"/positions.json"_s);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Exceptions are turned off, so a truncated file gives a discarded value and the failure
        // is reported with its round number.
        const json raw = json::parse(file.readAll().toStdString(), nullptr, false);
        ASSERT_FALSE(raw.is_discarded()) << "round " << round;
        ASSERT_TRUE(raw.is_array());
        ASSERT_EQ(raw.size(), std::size_t(N)) << "round " << round;
        for (int i = 0; i < N; ++i) {
            EXPECT_EQ(raw[i]["id"], "p" + std::to_string(i));
            EXPECT_TRUE(raw[i]["opened_fwd_factor"].is_number()) << "round " << round;
        }
        // The double keeps its put calendar.
        const Position last = Position::from_dict(raw[N - 1]);
        EXPECT_EQ(last.structure, Structure::Double) << "round " << round;
        EXPECT_GT(last.put_strike, 0.0);
        EXPECT_LT(last.put_strike, last.strike);
        EXPECT_GT(last.put_front_credit, 0.0);
        EXPECT_GT(last.put_back_paid, 0.0);
    }
    EXPECT_GT(rewritten, 0) << "the file was never rewritten while streaming";
}
#endif

// Starts a slow lookup and changes one of its positions before the answer arrives. That answer
// belongs to the old strike and must not be applied to the row, while the other position in the
// same lookup still gets its legs.
TEST_F(PagesTest, AResolveResultForAGoneOrEditedPositionIsDropped)
{
    store({listed(u"a"_s, u"SPY"_s), listed(u"b"_s, u"QQQ"_s)});
    m_session->set_credentials(secret(), refresh());
    m_sim.set_rest_latency_ms(300);
    auto w = make_window();
    ASSERT_TRUE(test::wait_until([&] { return w->resolve_worker() != nullptr; }));

    // "a" gets a new strike while its old one is being looked up: that answer is stale.
    select(*w, u"a"_s);
    const double strike = listed(u"x"_s, u"SPY"_s, 1).strike;
    fill_position_dialog([&](PositionDialog* d) { d->strike_edit()->setText(QString::number(strike)); });
    w->positions_page()->pos_edit();
    // The premise of the test: the worker that was asked about the old strike has to be running
    // still. If it had finished, there would be no stale answer to drop.
    ASSERT_NE(w->resolve_worker(), nullptr) << "the edit came too late to race the lookup";
    ASSERT_TRUE(test::wait_until([&] { return w->resolve_worker() == nullptr; }));
    // The untouched position got its symbols from the same run. For the edited one neither symbols
    // nor an error may be set, so it still counts as unresolved and the next start looks it up
    // again.
    EXPECT_FALSE(row(*w, u"b"_s).front_sym.isEmpty());
    EXPECT_TRUE(row(*w, u"a"_s).front_sym.isEmpty());
    EXPECT_FALSE(row(*w, u"a"_s).resolve_error.has_value());

    // An answer for an id that is gone changes nothing.
    w->positions_live()->on_position_resolved(u"gone"_s, PositionLegs{u".GF"_s, u".GB"_s}, QString());
    EXPECT_EQ(w->positions_model()->rowCount(), 2);
    // The next start resolves the new strike.
    w->positions_live()->kick_positions_live();
    ASSERT_TRUE(test::wait_until([&] { return live(row(*w, u"a"_s)); })) << describe(row(*w, u"a"_s));
}

namespace {

// An atomic replace gives the file a new inode (the old one is still in use
// when the new file is made): a save that wrote changes it.
ino_t inode(const QString& path)
{
    // Returns 0 when the file cannot be examined, so a caller has to rule out 0 before it compares
    // two results; otherwise two failures would look like an unchanged file.
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

QString positions_path()
{
    return CONFIG_DIR() + u"/positions.json"_s;
}

// A file that cannot be opened gives the same empty result as an empty file. The comparison with
// the backup works because the original is known to have content.
QByteArray read_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Lists the tickers in the order of the source model, which is also the order in the file, and not
// in the order the table shows.
QStringList tickers(MainWindow& w)
{
    QStringList out;
    for (const Position& p : w.positions_model()->rows())
        out << p.ticker;
    return out;
}

} // namespace

// Credentials are set, so a missing sign-in cannot be why nothing starts; the empty list is. Both
// ways to start are covered, the timer armed by the window and a direct kick.
TEST_F(PagesTest, AnEmptyPositionsFileStartsNoPositionsFeed)
{
    store({});
    m_session->set_credentials(secret(), refresh());
    auto w = make_window();
    EXPECT_FALSE(w->positions_live_timer().isActive());
    w->positions_live()->kick_positions_live(); // as an add, edit or removal would
    EXPECT_EQ(w->resolve_worker(), nullptr);
    EXPECT_FALSE(w->positions_feed()->is_active());
    EXPECT_EQ(w->quote_stream()->subscribed_count(), 0);
    EXPECT_EQ(w->positions_page()->widgets().status->text(), u"No live connection"_s);
}

TEST_F(PagesTest, TheFileIsRewrittenOnlyWhenItsBytesChange)
{
    store({listed(u"a"_s, u"SPY"_s)});
    auto w = make_window();
    // This save sets the baseline: if the window writes the stored position with different bytes,
    // that happens here and is not mistaken for a rewrite later.
    w->positions_live()->save_positions();
    const ino_t first = inode(positions_path());
    ASSERT_NE(first, ino_t(0));
    // Live figures are not persisted: a refresh that changes only them writes nothing.
    w->positions_model()->rows()[0].cur_pl = 12.5;
    w->positions_model()->rows()[0].underlying_price = 400.0;
    for (int i = 0; i < 2; ++i) {
        w->positions_live()->save_positions();
        EXPECT_EQ(inode(positions_path()), first) << "save " << i;
    }
    // Notes are persisted, so this change alters the bytes. It shows that the saves above were
    // skipped for lack of a change and not because saving had stopped altogether.
    w->positions_model()->rows()[0].notes = u"rolled"_s;
    w->positions_live()->save_positions();
    EXPECT_NE(inode(positions_path()), first);
    EXPECT_EQ(load_positions_raw()[0]["notes"], "rolled");
}

TEST_F(PagesTest, RepeatedOrMissingIdsAreReplacedAndEditAndRemoveActOnTheChosenRow)
{
    json raw = json::array();
    for (const auto& [id, ticker] : {std::pair{u"dup"_s, u"AAPL"_s}, {u"dup"_s, u"MSFT"_s}, {u""_s, u"KO"_s}})
        raw.push_back(listed(id, ticker).to_dict());
    save_positions_raw(raw);
    // Kept byte for byte, since the window will change ids and the backup has to match the file as
    // it was before that.
    const QByteArray original = read_bytes(positions_path());
    // Must exist before the window does, because the ids are replaced and the warnings logged
    // while the window loads the file.
    test::LogCapture logged;
    auto w = make_window();
    ASSERT_EQ(tickers(*w), (QStringList{u"AAPL"_s, u"MSFT"_s, u"KO"_s}));
    const auto& rows = w->positions_model()->rows();
    EXPECT_EQ(rows[0].id, u"dup"_s);
    const QRegularExpression fresh(u"^[0-9a-f]{12}$"_s);
    // The first holder of an id keeps it; only the repeat and the empty one are replaced. The
    // numbers in the warnings count from zero, so the second stored position is called 1.
    for (int i : {1, 2}) {
        EXPECT_TRUE(fresh.match(rows[i].id).hasMatch()) << rows[i].id.toStdString();
        EXPECT_NE(rows[i].id, rows[0].id);
    }
    EXPECT_NE(rows[1].id, rows[2].id);
    EXPECT_EQ(logged.count(u"WARN Stored position 1 (MSFT) repeats the id dup; it is now "_s + rows[1].id), 1)
        << logged.lines().join(u'\n').toStdString();
    EXPECT_EQ(logged.count(u"WARN Stored position 2 (KO) has no id; it is now "_s + rows[2].id), 1);

    // Selects by row number and not by id, so the test itself does not depend on the ids being
    // unique, which is the property in question.
    const auto choose = [&](int source_row) {
        const QModelIndex at = w->positions_page()->widgets().proxy->mapFromSource(
            w->positions_model()->index(source_row, int(PositionColumn::Ticker)));
        w->positions_page()->widgets().table->selectRow(at.row());
    };
    choose(1);
    // If the edit looked its row up by a repeated id, the dialog would open with the first row's
    // ticker. The check inside the callback catches that before anything is changed.
    fill_position_dialog([](PositionDialog* d) {
        EXPECT_EQ(d->ticker_edit()->text(), u"MSFT"_s);
        d->notes_edit()->setText(u"hedge"_s);
    });
    w->positions_page()->pos_edit();
    EXPECT_EQ(rows[1].notes, u"hedge"_s);
    EXPECT_TRUE(rows[0].notes.isEmpty());
    // The first save of a repaired file keeps the file as it was.
    EXPECT_EQ(read_bytes(positions_path() + u".bak"_s), original);

    choose(1);
    QString question;
    answer_question(QMessageBox::Yes, nullptr, &question);
    w->positions_page()->pos_remove();
    EXPECT_TRUE(question.startsWith(u"Remove MSFT "_s)) << question.toStdString();
    EXPECT_EQ(tickers(*w), (QStringList{u"AAPL"_s, u"KO"_s}));
    const json saved = load_positions_raw();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["ticker"], "AAPL");
    EXPECT_EQ(saved[1]["ticker"], "KO");
    // The replacement id has to reach the file too. Otherwise the next start would find the empty
    // id again and hand out another one.
    EXPECT_EQ(QString::fromStdString(saved[1]["id"].get<std::string>()), w->positions_model()->rows()[1].id);
}

// With no ticks coming, the new figures can only be worked out from quotes the row already holds.
// Each edit is compared with what `update_position_metrics` gives for the same quotes and the
// edited terms, both on the row and in the page total.
TEST_F(PagesTest, AnEditOfFillsOrContractsRepricesAtOnceFromTheHeldQuotes)
{
    store({listed(u"a"_s, u"SPY"_s)});
    auto w = make_window(); // no grant: no tick will come
    Position& held = w->positions_model()->rows()[0];
    // The `provided` flags mark which fields of a quote carry a value. The option quotes have only
    // bid and ask and the underlying only a last price.
    const auto quote = [](double bid, double ask) {
        Quote q;
        q.bid = bid;
        q.ask = ask;
        q.provided.bid = q.provided.ask = true;
        return q;
    };
    Quote spot;
    spot.last = m_sim.market().spot(u"SPY"_s);
    spot.provided.last = true;
    // The front mid equals the credit and the back mid lies 0.15 above the price paid, so the
    // debit has grown by 0.15. That is $15 for one contract and $150 for ten. Raising the credit
    // by 0.25 later makes it 0.40 * 100 * 10 = $400.
    const Quote front = quote(held.front_credit - 0.05, held.front_credit + 0.05);
    const Quote back = quote(held.back_paid + 0.10, held.back_paid + 0.20);
    // The figures as the last tick left them, for the position as it will be after each edit.
    const auto expected = [&](double front_credit, int contracts) {
        // Works on a copy of the row as it is at the time of the call. The live figures and the
        // opening factor are cleared first, so everything compared is computed anew and no old
        // value can make the check pass.
        Position p = held;
        p.front_credit = front_credit;
        p.contracts = contracts;
        p.clear_live_state();
        p.opened_fwd_factor.reset();
        update_position_metrics(p, spot, front, back, QStringView(w->live_iv_method()));
        return p;
    };
    // Puts the row into the state a tick would have left, quotes included. The edits below depend
    // on those held quotes.
    held = expected(held.front_credit, 1);
    ASSERT_TRUE(held.cur_pl && held.opened_fwd_factor);
    w->positions_page()->update_positions_total();
    select(*w, u"a"_s);

    fill_position_dialog([](PositionDialog* d) { d->contracts_spin()->setValue(10); });
    w->positions_page()->pos_edit();
    const Position ten = expected(held.front_credit, 10);
    EXPECT_DOUBLE_EQ(*held.cur_pl, *ten.cur_pl);
    EXPECT_DOUBLE_EQ(*held.opened_fwd_factor, *ten.opened_fwd_factor);
    EXPECT_EQ(w->positions_page()->widgets().total->text(),
              u"$"_s + QLocale(QLocale::English).toString(*ten.cur_pl, 'f', 2));

    // The expected credit is parsed from the very text typed into the dialog, so rounding to cents
    // affects both sides of the comparison alike.
    const QString credit_text = QString::number(held.front_credit + 0.25, 'f', 2);
    const double credit = credit_text.toDouble();
    fill_position_dialog([&](PositionDialog* d) { d->front_credit_edit()->setText(credit_text); });
    w->positions_page()->pos_edit();
    const Position refilled = expected(credit, 10);
    EXPECT_DOUBLE_EQ(*held.cur_pl, *refilled.cur_pl);
    ASSERT_TRUE(held.opened_fwd_factor.has_value());
    EXPECT_DOUBLE_EQ(*held.opened_fwd_factor, *refilled.opened_fwd_factor);
    // The opening factor depends on the fill prices, so a new credit has to change it. This guards
    // against a comparison that passes because neither side was recomputed.
    EXPECT_NE(*held.opened_fwd_factor, *ten.opened_fwd_factor);
    EXPECT_EQ(w->positions_page()->widgets().total->text(),
              u"$"_s + QLocale(QLocale::English).toString(*refilled.cur_pl, 'f', 2));
}

// A save that fails (here positions.json turned into a directory, which no
// process can replace, root included) shows on the page until one works.
TEST_F(PagesTest, AFailedSaveShowsOnThePageUntilASaveWorks)
{
    store({listed(u"a"_s, u"SPY"_s)});
    auto w = make_window();
    QLabel* banner = w->positions_page()->widgets().save_error;
    ASSERT_NE(banner, nullptr);
    // `isHidden` tells whether the banner itself was hidden. `isVisible` would also be false
    // whenever another page is on top, so it could not show that the banner is off.
    EXPECT_TRUE(banner->isHidden());
    // Done after the window has loaded the file, so loading works and only the later saves fail.
    ASSERT_TRUE(QFile::remove(positions_path()));
    ASSERT_TRUE(QDir().mkdir(positions_path()));

    test::LogCapture logged;
    Position added = listed(u"-"_s, u"QQQ"_s);
    fill_position_dialog([&](PositionDialog* d) {
        d->ticker_edit()->setText(added.ticker);
        d->strike_edit()->setText(QString::number(added.strike));
        d->front_expiry_edit()->setText(added.front_expiry);
        d->back_expiry_edit()->setText(added.back_expiry);
        d->front_credit_edit()->setText(u"1.10"_s);
        d->back_paid_edit()->setText(u"2.20"_s);
    });
    w->positions_page()->pos_add();
    EXPECT_EQ(w->positions_model()->rowCount(), 2);
    EXPECT_FALSE(banner->isHidden());
    EXPECT_TRUE(banner->text().startsWith(u"Positions could not be saved to "_s + positions_path() + u": "_s))
        << banner->text().toStdString();
    EXPECT_TRUE(banner->text().endsWith(u". Changes are kept in this window only until it closes."_s));
    w->switch_view(MainWindow::POSITIONS);
    QApplication::processEvents();
    ASSERT_TRUE(w->grab().save(screenshot_path(u"positions_save_failed.png"_s)));
    // Every refresh tries again; the log says it once.
    w->positions_model()->rows()[0].notes = u"x"_s;
    // Together with the add this makes three failed saves, yet the warning must be logged once.
    // The changed notes make sure there is something new to write.
    w->positions_live()->save_positions();
    w->positions_live()->save_positions();
    EXPECT_EQ(logged.count(u"WARN Could not save positions file: "_s), 1) << logged.lines().join(u'\n').toStdString();

    // With the directory gone the path can be written again. The next save has to hide the banner,
    // log the recovery once and write both positions, including the one added while saving failed.
    ASSERT_TRUE(QDir(positions_path()).removeRecursively());
    w->positions_live()->save_positions();
    EXPECT_TRUE(banner->isHidden());
    EXPECT_EQ(logged.count(u"INFO Positions file saved again"_s), 1);
    EXPECT_EQ(load_positions_raw().size(), 2u);
}

// A positions.json that can be neither read nor copied is left alone, and the
// page says why nothing is saved.
TEST_F(PagesTest, AnUnreadableFileThatCannotBeBackedUpIsShownOnThePage)
{
    // Here the directory is in place before the window starts, unlike in the test above, so it is
    // already the load that fails and the window begins with no rows.
    ASSERT_TRUE(QDir().mkpath(positions_path()));
    auto w = make_window();
    EXPECT_EQ(w->positions_model()->rowCount(), 0);
    QLabel* banner = w->positions_page()->widgets().save_error;
    EXPECT_TRUE(banner->isHidden());
    Position p = listed(u"a"_s, u"SPY"_s);
    // The row goes straight into the model, so the save that follows is the first attempt to
    // write. The banner is hidden up to then: the failed load alone does not show it.
    w->positions_model()->add(p);
    w->positions_live()->save_positions();
    EXPECT_FALSE(banner->isHidden());
    EXPECT_TRUE(banner->text().contains(u": could not back up the unreadable file ("_s))
        << banner->text().toStdString();
    // The path must still be the directory it was, neither removed nor replaced by a new file.
    EXPECT_TRUE(QFileInfo(positions_path()).isDir());
}
