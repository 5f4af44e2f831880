// kestrive-scan, the real executable, against kestrive-sim, the real executable.
#include "base/config.h"
#include "base/json_read.h"
#include "core/table_columns.h"
#include "market_model.h"

#include "sim_expected.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <functional>

#include <csignal>

using namespace kestrive;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Goes to the simulator and to the scan through one file, and the tests rebuild the market from
// that file too, so a change here reaches all three together.
const QStringList WATCHLIST{u"SPY"_s, u"QQQ"_s, u"AAPL"_s, u"MSFT"_s, u"KO"_s, u"JPM"_s};
// What --grant-stdin reads: the client secret on the first line, the refresh token on the second.
const QByteArray GRANT = "sim-client-secret\nsim-refresh-token\n";
// A scan CSV line: the table's exported columns (ScanColumn order), then the two leg symbols.
constexpr qsizetype FRONT_SYMBOL = SCAN_EXPORT_COLUMN_COUNT;
// Thirteen more fields follow this one: six for the call side, six for the put side, then the
// structure note.
constexpr qsizetype BACK_SYMBOL = SCAN_EXPORT_COLUMN_COUNT + 1;

struct CliRun {
    // Stays -1 for a process that crashed or was killed, so such a run can't pass for one that
    // returned 0, 1 or 2.
    int exit_code = -1;
    QString out;
    QString err;
};

// Gives each test its own home directory, simulator process and settings file. scan() runs the
// executable against them and hands back its exit status and both output streams; priced_ticker()
// rebuilds the simulator's market in the test to choose a usable name.
class ScanCli : public ::testing::Test {
protected:
    // The order matters: the simulator needs the watchlist on disk, and the settings need the
    // address the simulator reports once it is up. A failed ASSERT here makes GoogleTest skip the
    // test body.
    void SetUp() override
    {
        m_watchlist = m_home.path() + u"/watchlist.csv"_s;
        QFile wl(m_watchlist);
        ASSERT_TRUE(wl.open(QIODevice::WriteOnly));
        wl.write((u"Ticker\n"_s + WATCHLIST.join(u'\n') + u'\n').toUtf8());
        // QFile buffers its writes, so the file must be closed before the simulator opens it.
        wl.close();

        QString line;
        // Port 0 lets the system choose a free port, so tests can run side by side; the address
        // with the real port is what comes back.
        m_base_url = test::start_sim_process(
            m_sim,
            {u"--port"_s, u"0"_s, u"--tick-rate"_s, u"0"_s, u"--chain-rate"_s, u"0"_s, u"--watchlist"_s, m_watchlist},
            30s, &line);
        ASSERT_FALSE(m_base_url.isEmpty()) << line.toStdString();

        nlohmann::ordered_json settings = DEFAULT_SETTINGS();
        settings["api_base_url"] = m_base_url.toStdString();
        settings["csv_path"] = m_watchlist.toStdString();
        // With no price floor and no earnings filter, a ticker isn't dropped for those reasons,
        // and the rows can be matched one to one with the ones the tests compute.
        settings["min_price"] = 0.0;
        settings["filter_front_earnings"] = false;
        settings["filter_back_earnings"] = false;
        // Applied last, so a derived fixture's values win over the defaults and the ones set
        // above.
        for (auto it = m_extra_settings.begin(); it != m_extra_settings.end(); ++it)
            settings[it.key()] = it.value();
        m_settings = m_home.path() + u"/scan-settings.json"_s;
        QFile sf(m_settings);
        ASSERT_TRUE(sf.open(QIODevice::WriteOnly));
        // Reaches the disk when sf goes out of scope at the end of SetUp, before a test body can
        // start a scan.
        sf.write(QByteArray::fromStdString(settings.dump(2)));
    }
    void TearDown() override
    {
        m_sim.terminate();
        // Gives the simulator up to ten seconds to leave by itself; a QProcess destroyed while
        // still running kills its child.
        m_sim.waitForFinished(10000);
    }

    // args come after the fixed options, so a test can add a valid option or a bad one. Passing
    // other stdin_bytes tests a wrong or missing grant.
    CliRun scan(QStringList args, const QByteArray& stdin_bytes = GRANT)
    {
        QProcess p;
        p.start(test::build_dir() + u"/bin/kestrive-scan"_s,
                QStringList{u"--settings"_s, m_settings, u"--grant-stdin"_s} + args);
        // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns one.
        EXPECT_TRUE(p.waitForStarted(30000));
        p.write(stdin_bytes);
        // Sends end of file. Without it, a scan given too few lines would wait for more instead of
        // reporting the lack.
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(150000));
        // exitCode() means something only after a normal exit, hence the test of exitStatus()
        // first.
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

    // A watchlist ticker besides SPY whose calendar the simulator prices today
    // (its market rebuilt here from the same seed, list and day).
    QString priced_ticker() const
    {
        sim::MarketConfig config;
        // SetUp passes no seed to the simulator, so this has to equal the simulator's own default,
        // here and in the other tests that rebuild the market.
        config.seed = 1;
        config.watchlist_path = m_watchlist;
        const sim::MarketModel market(config);
        return test::priced_ticker(market, {u"KO"_s, u"JPM"_s, u"MSFT"_s, u"AAPL"_s, u"QQQ"_s});
    }

    // Declared before m_sim and so destroyed after it: the directory outlives the process that was
    // given a file in it.
    test::TempHome m_home;
    QStringList m_sim_args;
    // Read by SetUp. A derived fixture must fill it before it calls ScanCli::SetUp, as the
    // settings file is written there.
    nlohmann::ordered_json m_extra_settings = nlohmann::ordered_json::object();
    QProcess m_sim;
    QString m_watchlist;
    QString m_settings;
    QString m_base_url;
};

// kestrive-scan without a grant (the history command needs none).
CliRun run_cli(const QStringList& args)
{
    QProcess p;
    // No settings path is given, so the child has the environment inherited from the test to find
    // its state directory by.
    p.start(test::build_dir() + u"/bin/kestrive-scan"_s, args);
    EXPECT_TRUE(p.waitForStarted(30000));
    // Closed at once: a command that did try to read a grant would meet end of file instead of
    // hanging until the timeout.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// Computes the rows a second time from a rebuilt market and compares them field by field with the
// printed ones. Row order counts as well, since line i is held against want[i].
TEST_F(ScanCli, CsvRowsEqualAnIndependentCalculation)
{
    const CliRun run = scan({u"--csv"_s, u"--quiet"_s});
    ASSERT_EQ(run.exit_code, 0) << run.err.toStdString();
    EXPECT_EQ(run.err, QString()) << "--quiet";
    QStringList lines = run.out.split(u'\n', Qt::SkipEmptyParts);
    // The header and at least three rows, so the comparison below can't pass on a nearly empty
    // scan.
    ASSERT_GE(lines.size(), 4);
    // Takes the header off the list, which leaves lines[i] and want[i] talking about the same row.
    EXPECT_EQ(lines.takeFirst(),
              u"Ticker,Price,Mkt Cap,Strike,F-Exp,B-Exp,F-DTE,B-DTE,F-Bid,F-Ask,B-Bid,B-Ask,Front IV,Back IV,"
              "Fwd IV,Fwd Factor,Debit,F-Spread,B-Spread,Earnings,Delta,Theta,Vega,Max Spread %,Min OI,Size,Events,"
              "Pair,Structure,Front Symbol,Back Symbol,Call Strike,Call Front IV,Call Back IV,Call Debit,"
              "Call Front Symbol,Call Back Symbol,Put Strike,Put Front IV,Put Back IV,Put Debit,Put Front Symbol,"
              "Put Back Symbol,Structure Note"_s);

    // The market the simulator serves, rebuilt here from the same seed, list and day.
    sim::MarketConfig config;
    config.seed = 1;
    config.watchlist_path = m_watchlist;
    const sim::MarketModel market(config);
    QList<ScanResult> want;
    for (const QString& t : WATCHLIST)
        if (auto r = test::expected_row(market, t))
            want << *r;
    // Highest forward factor first, as the scan prints them. The sort is stable, so equal factors
    // stay in watchlist order.
    std::stable_sort(want.begin(), want.end(),
                     [](const ScanResult& a, const ScanResult& b) { return a.fwd_factor > b.fwd_factor; });
    // Must be an ASSERT: the loop uses the index of lines to read want.
    ASSERT_EQ(lines.size(), want.size()) << run.out.toStdString();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // A plain split is enough as long as no field holds a comma; one that did would shift the
        // columns and fail the size check below.
        const QStringList f = lines[i].split(u',');
        const ScanResult& w = want[i];
        SCOPED_TRACE(lines[i].toStdString());
        // Fields 0 to BACK_SYMBOL make BACK_SYMBOL + 1, and the 13 side and note fields bring it
        // to BACK_SYMBOL + 14.
        ASSERT_EQ(f.size(), BACK_SYMBOL + 14);
        EXPECT_EQ(f[int(ScanColumn::Ticker)], w.ticker);
        // Neither SetUp nor this test sets a pair or a structure, so 21/45 and Call are the
        // defaults at work.
        EXPECT_EQ(f[int(ScanColumn::Pair)], u"21/45"_s);
        EXPECT_EQ(f[int(ScanColumn::Structure)], u"Call"_s);
        // EXPECT_DOUBLE_EQ allows four units in the last place, so prices must be printed with
        // nearly all their digits and not rounded to cents.
        EXPECT_DOUBLE_EQ(f[int(ScanColumn::Price)].toDouble(), w.price);
        EXPECT_EQ(f[int(ScanColumn::Strike)].toDouble(), w.strike);
        EXPECT_EQ(f[int(ScanColumn::FrontExpiry)], w.front_expiry);
        EXPECT_EQ(f[int(ScanColumn::BackExpiry)], w.back_expiry);
        EXPECT_EQ(f[int(ScanColumn::FrontDte)].toInt(), w.front_dte);
        EXPECT_EQ(f[int(ScanColumn::BackDte)].toInt(), w.back_dte);
        EXPECT_DOUBLE_EQ(f[int(ScanColumn::FBid)].toDouble(), w.f_bid);
        EXPECT_DOUBLE_EQ(f[int(ScanColumn::FAsk)].toDouble(), w.f_ask);
        EXPECT_DOUBLE_EQ(f[int(ScanColumn::BBid)].toDouble(), w.b_bid);
        EXPECT_DOUBLE_EQ(f[int(ScanColumn::BAsk)].toDouble(), w.b_ask);
        // The IVs come out of a numerical solver and get a tolerance. The forward factor gets a
        // wider one, as it divides by the forward IV and so magnifies small errors.
        EXPECT_NEAR(f[int(ScanColumn::FrontIv)].toDouble(), w.front_iv, 1e-5);
        EXPECT_NEAR(f[int(ScanColumn::BackIv)].toDouble(), w.back_iv, 1e-5);
        EXPECT_NEAR(f[int(ScanColumn::FwdIv)].toDouble(), w.fwd_iv, 1e-5);
        EXPECT_NEAR(f[int(ScanColumn::FwdFactor)].toDouble(), w.fwd_factor, 1e-4);
        EXPECT_NEAR(f[int(ScanColumn::Debit)].toDouble(), w.debit, 1e-12);
        EXPECT_NEAR(f[int(ScanColumn::FSpread)].toDouble(), w.f_ask - w.f_bid, 1e-12);
        // An unknown earnings date must leave the field empty; a placeholder text such as N/A
        // fails here.
        EXPECT_TRUE(f[int(ScanColumn::Earnings)].isEmpty()
                    || QDate::fromString(f[int(ScanColumn::Earnings)], Qt::ISODate).isValid())
            << f[int(ScanColumn::Earnings)].toStdString();
        EXPECT_EQ(f[FRONT_SYMBOL], w.front_sym);
        EXPECT_EQ(f[BACK_SYMBOL], w.back_sym);
    }
}

TEST_F(ScanCli, TableAndJsonOutputsAndProgressOnStandardError)
{
    // Given in lower case, yet the row must begin with SPY.
    const CliRun table = scan({u"--ticker"_s, u"spy"_s});
    ASSERT_EQ(table.exit_code, 0) << table.err.toStdString();
    const QStringList rows = table.out.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(rows[0].startsWith(u"Ticker"_s));
    EXPECT_TRUE(rows[1].startsWith(u"SPY "_s));
    EXPECT_TRUE(rows[1].contains(u'$'));
    // The five letters of F-Exp are padded to the ten of an ISO date, and two spaces part the
    // columns: 5 + 2 gives the seven spaces between the headers.
    EXPECT_TRUE(rows[0].contains(u"  F-Exp       B-Exp  "_s)) << rows[0].toStdString();
    EXPECT_TRUE(QRegularExpression(u"  \\d{4}-\\d\\d-\\d\\d  \\d{4}-\\d\\d-\\d\\d  "_s).match(rows[1]).hasMatch())
        << rows[1].toStdString();
    // Without --quiet the progress goes to standard error, which keeps the two table lines on
    // standard output free of it.
    EXPECT_TRUE(table.err.contains(u"Phase 2/4: Fetching option chains (1 tickers)…"_s)) << table.err.toStdString();

    // Which calendars can be priced depends on the day, so the ticker is looked up in the rebuilt
    // market and not fixed here.
    const QString other = priced_ticker();
    ASSERT_FALSE(other.isEmpty());
    const CliRun json = scan({u"--json"_s, u"--quiet"_s, u"--ticker"_s, other});
    ASSERT_EQ(json.exit_code, 0) << json.err.toStdString();
    const auto parsed = nlohmann::json::parse(json.out.toStdString());
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["ticker"], other.toStdString());
    EXPECT_TRUE(parsed[0].contains("fwd_factor"));
    for (const char* key : {"front_expiry", "back_expiry"})
        EXPECT_TRUE(QDate::fromString(QString::fromStdString(parsed[0][key].get<std::string>()), Qt::ISODate).isValid())
            << key;
}

// Worked out here from each printed row's own fields, by the textbook formulas.
namespace independent {

double cdf(double x)
{
    // The normal distribution through erfc, which keeps its precision far out in the left tail. At
    // x = 0 it gives 0.5.
    return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

struct CallGreeks {
    double delta, theta, vega;
};

// Black-Scholes, no dividends, r = 4 %; theta per calendar day, vega per volatility point.
CallGreeks call(double s, double k, int dte, double sigma)
{
    // Written out instead of taken from the application, so a changed rate there shows up as a
    // mismatch in the greeks.
    const double r = 0.04;
    const double t = dte / 365.0;
    // dte and sigma must be above zero, otherwise this divides by zero; the caller tests the IVs
    // before it calls.
    const double d1 = (std::log(s / k) + (r + sigma * sigma / 2) * t) / (sigma * std::sqrt(t));
    const double d2 = d1 - sigma * std::sqrt(t);
    const double pdf = std::exp(-d1 * d1 / 2) / std::sqrt(2 * M_PI);
    return {cdf(d1), (-s * pdf * sigma / (2 * std::sqrt(t)) - r * k * std::exp(-r * t) * cdf(d2)) / 365.0,
            s * pdf * std::sqrt(t) / 100.0};
}

double spread_pct(double bid, double ask)
{
    // The width as a percentage of the midpoint: 2.00 bid and 2.20 ask give 0.20 / 2.10, about 9.5
    // %.
    return (ask - bid) / ((ask + bid) / 2) * 100;
}

} // namespace independent

class ScanCliSized : public ScanCli {
protected:
    void SetUp() override
    {
        // Set before the base SetUp, which writes them to the file. Together they allow 40000 *
        // 1.5 / 100 = 600 at risk per trade.
        m_extra_settings["account_size"] = 40000;
        m_extra_settings["risk_per_trade_pct"] = 1.5;
        ScanCli::SetUp();
    }
};

// Recomputes the risk fields from the other fields of the same printed row, so it needs no rebuilt
// market. Where an input is unusable, the field must be null and not 0.
TEST_F(ScanCliSized, JsonRiskFieldsFollowTheirDefinitions)
{
    const CliRun run = scan({u"--json"_s, u"--quiet"_s});
    ASSERT_EQ(run.exit_code, 0) << run.err.toStdString();
    const auto rows = nlohmann::json::parse(run.out.toStdString());
    ASSERT_TRUE(rows.is_array());
    ASSERT_FALSE(rows.empty());
    // Counts the rows that took the greeks branch; with none, the loop could pass without having
    // compared a single greek.
    int priced = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dump());
        // These conversions throw on null, so the two IVs must be numbers even in a row where they
        // couldn't be solved.
        const double s = row["price"], k = row["strike"], front_iv = row["front_iv"], back_iv = row["back_iv"];
        const int front_dte = row["front_dte"], back_dte = row["back_dte"];
        if (front_iv > 0 && back_iv > 0) {
            ++priced;
            const auto f = independent::call(s, k, front_dte, front_iv);
            const auto b = independent::call(s, k, back_dte, back_iv);
            // Long the back call and short the front one, times the 100 shares of a contract.
            EXPECT_NEAR(row["delta"].get<double>(), 100 * (b.delta - f.delta), 2e-3);
            EXPECT_NEAR(row["theta"].get<double>(), 100 * (b.theta - f.theta), 2e-3);
            EXPECT_NEAR(row["vega"].get<double>(), 100 * (b.vega - f.vega), 2e-3);
        } else {
            EXPECT_TRUE(row["delta"].is_null() && row["theta"].is_null() && row["vega"].is_null());
        }

        const double fb = row["f_bid"], fa = row["f_ask"], bb = row["b_bid"], ba = row["b_ask"];
        // Needs a positive bid and an uncrossed quote on both legs; the wider leg then sets the
        // figure. The tolerance of 6e-3 has room for a value rounded to two decimals, which is off
        // by at most 0.005.
        if (fb > 0 && fa >= fb && bb > 0 && ba >= bb)
            EXPECT_NEAR(row["max_spread_pct"].get<double>(),
                        std::max(independent::spread_pct(fb, fa), independent::spread_pct(bb, ba)), 6e-3);
        else
            EXPECT_TRUE(row["max_spread_pct"].is_null());

        if (row["front_oi"].is_number() && row["back_oi"].is_number())
            EXPECT_EQ(row["min_oi"], std::min(row["front_oi"].get<qint64>(), row["back_oi"].get<qint64>()));
        else
            EXPECT_TRUE(row["min_oi"].is_null()) << "missing until both legs report";

        const double debit = row["debit"];
        // Whole contracts that fit in 600: a debit of 1.25 costs 125, and 600 / 125 = 4.8 gives 4.
        // The 1e-9 keeps an exact quotient, such as 600 / 200 = 3, from dropping to 2 through
        // rounding.
        if (debit > 0)
            EXPECT_EQ(row["size"], int(std::floor(40000 * 1.5 / 100 / (debit * 100) + 1e-9)));
        else
            EXPECT_TRUE(row["size"].is_null());

        // A null becomes an invalid QDate. Qt orders that before all valid dates, so the isValid()
        // tests below are needed to keep a missing date from counting as one ahead of the front
        // expiry.
        const auto date = [&](const char* key) {
            return row[key].is_string()
                ? QDate::fromString(QString::fromStdString(row[key].get<std::string>()), Qt::ISODate)
                : QDate();
        };
        const QDate earnings = date("earnings"), ex_div = date("ex_div"), front = date("front_expiry"),
                    back = date("back_expiry");
        // The earnings label comes first, then the dividend one. With the front on 15 January and
        // the back on 12 February, earnings on the 15th give ER<F, on the 20th ER in window, and
        // on 13 February nothing. A row without events must carry an empty array, not null.
        auto want = nlohmann::json::array();
        if (earnings.isValid() && earnings <= front)
            want.push_back("ER<F");
        else if (earnings.isValid() && earnings <= back)
            want.push_back("ER in window");
        if (ex_div.isValid() && ex_div <= front)
            want.push_back("XD<F");
        EXPECT_EQ(row["events"], want);
    }
    EXPECT_GT(priced, 0) << "at least one row carries greeks";
}

// A scan from cron must not empty the log of an app running on the same state directory.
TEST_F(ScanCli, KeepsItsOwnLogAndLeavesTheAppLogAlone)
{
    const QString dir = m_home.path() + u"/.config/morrowfen/"_s;
    // Made by hand, since no scan has run yet in this home to create it.
    QDir().mkpath(dir);
    QFile app_log(dir + u"debug.log"_s);
    ASSERT_TRUE(app_log.open(QIODevice::WriteOnly));
    app_log.write("12:00:00 INFO    Kestrive started\n");
    app_log.close();

    const CliRun run = scan({u"--csv"_s, u"--quiet"_s, u"--ticker"_s, u"SPY"_s});
    ASSERT_EQ(run.exit_code, 0) << run.err.toStdString();
    ASSERT_TRUE(app_log.open(QIODevice::ReadOnly));
    // Compared byte for byte, so a line added to the log fails the test just as emptying it does.
    EXPECT_EQ(app_log.readAll(), QByteArray("12:00:00 INFO    Kestrive started\n"));
    QFile own(dir + u"kestrive-scan.log"_s);
    ASSERT_TRUE(own.open(QIODevice::ReadOnly));
    // --quiet silences standard error, but the log must still be written.
    EXPECT_FALSE(own.readAll().isEmpty());
}

// Status 1 stands for a run refused over its grant or options, status 2 for a scan that ran and
// found nothing to print.
TEST_F(ScanCli, FailuresGiveTheirExitStatusAndMessage)
{
    // Both lines are present and the secret is right, so the refusal has to come from the login
    // and not from the check on the number of lines.
    const CliRun wrong = scan({u"--csv"_s}, "sim-client-secret\nnot-the-token\n");
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_TRUE(wrong.err.contains(u"Tastytrade rejected these credentials."_s)) << wrong.err.toStdString();
    EXPECT_FALSE(wrong.err.contains(u"not-the-token"_s)) << "the grant is never echoed";
    EXPECT_EQ(wrong.out, QString());

    const CliRun unknown = scan({u"--ticker"_s, u"ZZZZ"_s});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_TRUE(unknown.err.contains(u"ZZZZ: no usable option chain for 21/45 DTE (no_chain_data:1)."_s))
        << unknown.err.toStdString();

    const CliRun no_grant = scan({}, QByteArray());
    EXPECT_EQ(no_grant.exit_code, 1);
    EXPECT_TRUE(no_grant.err.contains(u"--grant-stdin needs two lines"_s)) << no_grant.err.toStdString();

    const CliRun bad = scan({u"--no-such-option"_s});
    EXPECT_EQ(bad.exit_code, 1);

    QProcess help;
    // Started directly, without settings or grant: the help text must not depend on either.
    help.start(test::build_dir() + u"/bin/kestrive-scan"_s, {u"--help"_s});
    ASSERT_TRUE(help.waitForFinished(30000));
    EXPECT_EQ(help.exitCode(), 0);
    const QString text = QString::fromUtf8(help.readAllStandardOutput());
    for (const char* flag :
         {"--settings", "--grant-stdin", "--ticker", "--csv", "--json", "--quiet", "--structure", "--pairs"})
        EXPECT_TRUE(text.contains(QLatin1String(flag))) << flag;
}

// --structure and --pairs replace the settings' ones for the run: a row per
// ticker and pair, each as the independent reading of the simulator gives it.
TEST_F(ScanCli, StructureAndPairsOptionsOverrideTheSettings)
{
    // The same pairs as in the --pairs text below, where the blanks around 30/60 must be ignored.
    const std::vector<DtePair> pairs{{30, 60}, {60, 90}};
    const CliRun run = scan({u"--json"_s, u"--quiet"_s, u"--ticker"_s, u"SPY"_s, u"--structure"_s, u"double"_s,
                             u"--pairs"_s, u" 30/60 ,60/90"_s});
    ASSERT_EQ(run.exit_code, 0) << run.err.toStdString();
    sim::MarketConfig config;
    config.seed = 1;
    config.watchlist_path = m_watchlist;
    const sim::MarketModel market(config);
    std::vector<ScanResult> want = test::expected_rows(market, u"SPY"_s, pairs, Structure::Double);
    std::stable_sort(want.begin(), want.end(),
                     [](const ScanResult& a, const ScanResult& b) { return a.fwd_factor > b.fwd_factor; });
    const auto parsed = nlohmann::json::parse(run.out.toStdString());
    ASSERT_EQ(parsed.size(), want.size()) << run.out.toStdString();
    // Both pairs must be priced in the rebuilt market, otherwise the loop would compare less than
    // it claims to.
    ASSERT_EQ(want.size(), 2u);
    for (size_t i = 0; i < want.size(); ++i) {
        const auto& row = parsed[i];
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(row["pair"], want[i].pair.label().toStdString());
        EXPECT_EQ(row["structure"], structure_key(want[i].structure).toStdString());
        EXPECT_EQ(row["front_sym"], want[i].front_sym.toStdString());
        EXPECT_NEAR(row["fwd_factor"].get<double>(), want[i].fwd_factor, 1e-4);
        EXPECT_NEAR(row["debit"].get<double>(), want[i].debit, 1e-4);
        // An ASSERT, because indexing into a null call_side below would throw.
        ASSERT_EQ(row["call_side"].is_object(), want[i].call_side.has_value());
        // The put side is read under the call side's test, which relies on expected rows having
        // both sides or neither.
        if (want[i].call_side) {
            EXPECT_EQ(row["call_side"]["strike"].get<double>(), want[i].call_side->strike);
            EXPECT_EQ(row["call_side"]["front_sym"], want[i].call_side->front_sym.toStdString());
            EXPECT_EQ(row["put_side"]["strike"].get<double>(), want[i].put_side->strike);
            EXPECT_EQ(row["put_side"]["back_sym"], want[i].put_side->back_sym.toStdString());
            EXPECT_NEAR(row["put_side"]["front_iv"].get<double>(), want[i].put_side->front_iv, 1e-5);
            EXPECT_EQ(row["put_side"]["put"], true);
        }
    }

    struct Bad {
        QStringList args;
        const char* error;
    };
    // The messages follow the order of the checks a reader would expect: form, range, order of the
    // two days, repeats. A pair must name the nearer expiry first, so 60/30 is refused.
    const Bad bad[] = {
        {{u"--structure"_s, u"triple"_s}, "kestrive-scan: --structure must be call, put or double, not 'triple'"},
        {{u"--pairs"_s, u"60/30"_s}, "kestrive-scan: --pairs: The back DTE must be after the front DTE (60/30)."},
        {{u"--pairs"_s, u"30/60,30/60"_s}, "kestrive-scan: --pairs: The pair 30/60 is already listed."},
        {{u"--pairs"_s, u"0/60"_s}, "kestrive-scan: --pairs: Days must be from 1 to 3650 (0/60)."},
        {{u"--pairs"_s, u"30-60"_s},
         "kestrive-scan: --pairs needs FRONT/BACK days separated by commas (30/60,60/90), not '30-60'"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args.join(u' ').toStdString());
        const CliRun refused = scan(b.args);
        EXPECT_EQ(refused.exit_code, 1);
        // Equality and not contains: nothing else may reach standard error, so a progress line
        // before the refusal fails the test.
        EXPECT_EQ(refused.err.trimmed(), QString::fromUtf8(b.error));
        EXPECT_EQ(refused.out, QString());
    }
}

// Input the scan cannot use is an error (exit 1) with its reason, never a
// crash and never a quiet scan of something else.
TEST_F(ScanCli, UnusableSettingsOrWatchlistFailWithTheReason)
{
    const QString nested = m_home.path() + u"/nested.json"_s;
    {
        // The inner scope closes the file, and so flushes it, before the process below reads it.
        QFile f(nested);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The brackets balance, so depth is the one thing wrong with this JSON: 200,000 levels
        // against a limit of 64.
        f.write(QByteArray(200000, '[') + QByteArray(200000, ']')); // 400 KB, inside the size cap
    }
    QProcess p;
    // Started by hand, because scan() passes m_settings as the settings file.
    p.start(test::build_dir() + u"/bin/kestrive-scan"_s, {u"--settings"_s, nested, u"--grant-stdin"_s});
    ASSERT_TRUE(p.waitForStarted(30000));
    p.write(GRANT);
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(60000));
    // Tells a refusal from a crash: a parser that ran out of stack on the nesting would end by a
    // signal.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(err.contains(u"kestrive-scan: cannot read settings file %1: not valid JSON: nesting deeper than 64 "
                             "levels"_s.arg(nested)))
        << err.toStdString();

    // A watchlist path that exists but is no file: not the fallback list.
    nlohmann::ordered_json settings = read_json_file(m_settings);
    // Starts from the file SetUp wrote and changes this one value. The home directory exists but
    // can't be read as a file.
    settings["csv_path"] = m_home.path().toStdString();
    QFile sf(m_settings);
    ASSERT_TRUE(sf.open(QIODevice::WriteOnly | QIODevice::Truncate));
    sf.write(QByteArray::fromStdString(settings.dump(2)));
    // Closed explicitly, as sf is still in scope when the scan below opens the same file.
    sf.close();
    const CliRun run = scan({u"--csv"_s});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, QString());
    EXPECT_TRUE(run.err.contains(u"kestrive-scan: cannot read watchlist %1: "_s.arg(m_home.path())))
        << run.err.toStdString();
}

// Output that cannot be written (a full disk) is a failure a cron job sees.
TEST_F(ScanCli, OutputThatCannotBeWrittenExitsOne)
{
    ASSERT_EQ(scan({u"--quiet"_s, u"--ticker"_s, u"SPY"_s}).exit_code, 0); // a history to print
    struct Case {
        const char* name;
        QStringList args;
        // True for the scans, which get the settings path and the grant; the other commands run on
        // their own arguments alone.
        bool grant;
    };
    const std::vector<Case> cases{
        {"scan csv", {u"--csv"_s, u"--quiet"_s, u"--ticker"_s, u"SPY"_s, u"--no-history"_s}, true},
        {"scan table", {u"--quiet"_s, u"--ticker"_s, u"SPY"_s, u"--no-history"_s}, true},
        {"history csv", {u"history"_s, u"SPY"_s, u"--csv"_s}, false},
        {"version", {u"--version"_s}, false},
        {"help", {u"--help"_s}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess p;
        // On Linux /dev/full opens normally and fails writes with "no space left". Buffered output
        // may hit that error only when it is flushed, so the program has to check the flush as
        // well as the writes.
        p.setStandardOutputFile(u"/dev/full"_s);
        p.start(test::build_dir() + u"/bin/kestrive-scan"_s,
                c.grant ? QStringList{u"--settings"_s, m_settings, u"--grant-stdin"_s} + c.args : c.args);
        ASSERT_TRUE(p.waitForStarted(30000));
        if (c.grant)
            p.write(GRANT);
        // Closed for the cases without a grant too, so none of them can sit waiting for input.
        p.closeWriteChannel();
        ASSERT_TRUE(p.waitForFinished(150000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 1);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_TRUE(err.contains(u"kestrive-scan: cannot write standard output: No space left on device"_s))
            << err.toStdString();
    }
}

// A scheduled scan writes its result to a file; a run that fails leaves the
// last good result there.
TEST_F(ScanCli, OutputFileIsReplacedOnlyByAScanThatSucceeded)
{
    // The test doesn't create the scans directory; writing the output file has to take care of
    // that.
    const QString path = m_home.path() + u"/scans/scheduled_scan.csv"_s;
    // Ends with --ticker, so the two runs below differ just in the name they add.
    const QStringList args{u"--csv"_s, u"--quiet"_s, u"--no-history"_s, u"--output"_s, path, u"--ticker"_s};
    const CliRun good = scan(args + QStringList{u"SPY"_s});
    ASSERT_EQ(good.exit_code, 0) << good.err.toStdString();
    EXPECT_EQ(good.out, QString()) << "the rows go to the file only";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    file.close();
    EXPECT_TRUE(written.startsWith("Ticker,Price,")) << written.toStdString();
    EXPECT_TRUE(written.contains("\nSPY,")) << written.toStdString();

    const CliRun failed = scan(args + QStringList{u"ZZZZ"_s});
    EXPECT_EQ(failed.exit_code, 2);
    // Opened again by its path: a handle kept from before would go on showing the old content if
    // the file had been replaced by a rename.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), written);
}

// kestrive-scan.log is appended to by every run that does something (runs
// overlap), moved to .1 past its bound, and never opened through a symlink.
TEST_F(ScanCli, ItsLogIsAppendedRotatedAndNeverFollowsASymlink)
{
    const QString dir = m_home.path() + u"/.config/morrowfen/"_s;
    QDir().mkpath(dir);
    const QString log_path = dir + u"kestrive-scan.log"_s;
    // Returns an empty array for a file that can't be opened, so a missing log fails the
    // comparisons instead of stopping the test.
    const auto read = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        // ASSERT leaves the lambda and not the test; the checks after a failed write still run.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    const QByteArray earlier = "12:00:00 INFO    an earlier run\n";
    write(log_path, earlier);
    // Must answer without opening the log, so the bytes written above have to come back unchanged.
    EXPECT_EQ(run_cli({u"--version"_s}).exit_code, 0);
    EXPECT_EQ(read(log_path), earlier) << "--version leaves the log alone";
    ASSERT_EQ(scan({u"--quiet"_s, u"--ticker"_s, u"SPY"_s, u"--no-history"_s}).exit_code, 0);
    QByteArray now = read(log_path);
    EXPECT_TRUE(now.startsWith(earlier)) << "appended to, not emptied";
    EXPECT_GT(now.size(), earlier.size());

    // Past 5 MB: the old file becomes .1 and this run starts a new one.
    const QByteArray big = QByteArray("12:00:00 INFO    ") + QByteArray(5 * 1024 * 1024, 'x') + '\n';
    // 17 bytes of prefix, 5,242,880 of filler and a newline make 5,242,898, just over 5 * 1024 *
    // 1024.
    write(log_path, big);
    run_cli({u"history"_s, u"SPY"_s});
    // Equal to the last byte, so the move has to happen before the new run logs its first line.
    EXPECT_EQ(read(log_path + u".1"_s), big);
    EXPECT_LT(read(log_path).size(), 4096);

    // A symlink planted in its place is refused: its target stays untouched.
    const QString target = m_home.path() + u"/elsewhere.txt"_s;
    write(target, "precious\n");
    // The link can't be made while a file of that name exists.
    QFile::remove(log_path);
    ASSERT_TRUE(QFile::link(target, log_path));
    const CliRun run = run_cli({u"history"_s, u"SPY"_s});
    EXPECT_EQ(read(target), QByteArray("precious\n"));
    // The log lines aren't lost: they go to standard error, starting with the reason.
    EXPECT_TRUE(run.err.contains(u"WARNING Could not open %1 (it is a symbolic link, which a log never follows) — "
                                 "logging to stderr"_s.arg(log_path)))
        << run.err.toStdString();
}

// Slow chain answers fetched one at a time, so an interrupt lands in phase 2.
class ScanCliSlowChains : public ScanCli {
protected:
    void SetUp() override
    {
        m_sim_args = {u"--rest-latency-ms"_s, u"250"_s};
        // With one worker, the chains are requested one after another, and the count of requests
        // tells how many answers are in.
        m_extra_settings["chain_fetch_workers"] = 1;
        ScanCli::SetUp();
    }
};

TEST_F(ScanCliSlowChains, InterruptCancelsTheScanAndKeepsFetchedChains)
{
    QProcess p;
    // Without --quiet, since the test waits for the phase line on standard error, and without
    // --ticker, so there are six chains to fetch.
    p.start(test::build_dir() + u"/bin/kestrive-scan"_s, {u"--settings"_s, m_settings, u"--grant-stdin"_s});
    ASSERT_TRUE(p.waitForStarted(30000));
    p.write(GRANT);
    p.closeWriteChannel();
    QString err;
    ASSERT_TRUE(test::wait_until(
        [&] {
            // Each read empties the buffer, so the text is collected across polls. A process that
            // has stopped ends the wait early instead of using up the minute.
            err += QString::fromUtf8(p.readAllStandardError());
            return err.contains(u"Phase 2/4"_s) || p.state() == QProcess::NotRunning;
        },
        60s));
    // One worker: a second chain request means the first answer is in, so
    // there is a fetched chain to keep whatever the interrupt ends in flight.
    QNetworkAccessManager nam;
    // Asks the simulator how many chain requests it has served. A failed or unfinished answer
    // counts as 0, which makes the caller simply poll again.
    const auto chain_requests = [&] {
        QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(m_base_url + u"/_sim/stats"_s)));
        test::wait_until([&] { return reply->isFinished(); }, 10s);
        // With exceptions turned off, bad JSON gives a discarded value, which is_object() then
        // rejects.
        const auto stats = nlohmann::json::parse(reply->readAll().toStdString(), nullptr, false);
        reply->deleteLater();
        return stats.is_object() ? stats.value("chain_requests", 0) : 0;
    };
    ASSERT_TRUE(test::wait_until([&] { return chain_requests() >= 2 || p.state() == QProcess::NotRunning; }, 60s));
    // The signal Ctrl+C sends in a terminal.
    ASSERT_EQ(::kill(pid_t(p.processId()), SIGINT), 0);
    ASSERT_TRUE(p.waitForFinished(60000));
    err += QString::fromUtf8(p.readAllStandardError());
    // The process must catch the signal and leave by itself; dying from it would be reported as a
    // crash.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(err.contains(u"kestrive-scan: Scan cancelled."_s)) << err.toStdString();
    // Written although the scan was cancelled, so the chains already fetched are kept.
    EXPECT_TRUE(QFile::exists(m_home.path() + u"/.config/morrowfen/chain_cache.bin"_s));
}

// ------------------------------------------------------------------ history

TEST_F(ScanCli, ScansAreRecordedAndTheHistoryCommandPrintsThem)
{
    const CliRun first = scan({u"--csv"_s, u"--quiet"_s});
    ASSERT_EQ(first.exit_code, 0) << first.err.toStdString();
    QStringList spy_line = first.out.split(u'\n').filter(QRegularExpression(u"^SPY,"_s));
    // A scan of the whole list must hold exactly one SPY line, which serves below as the reference
    // for the stored values.
    ASSERT_EQ(spy_line.size(), 1);
    const QStringList scanned = spy_line[0].split(u',');
    // Two more: a targeted one, and one that is not recorded.
    ASSERT_EQ(scan({u"--quiet"_s, u"--ticker"_s, u"SPY"_s}).exit_code, 0);
    ASSERT_EQ(scan({u"--quiet"_s, u"--ticker"_s, u"SPY"_s, u"--no-history"_s}).exit_code, 0);

    // Lower case again: the history lookup must find the rows stored as SPY.
    const CliRun csv = run_cli({u"history"_s, u"spy"_s, u"--csv"_s});
    ASSERT_EQ(csv.exit_code, 0) << csv.err.toStdString();
    QStringList lines = csv.out.split(u'\n', Qt::SkipEmptyParts);
    // The header and the two recorded scans; a row from the --no-history run would make it four.
    ASSERT_EQ(lines.size(), 3) << csv.out.toStdString();
    EXPECT_EQ(lines.takeFirst(),
              u"Time,Kind,Ticker,Front Exp,Back Exp,Strike,Price,F-Bid,F-Ask,B-Bid,B-Ask,"
              "Front IV,Back IV,Fwd IV,Fwd Factor,Debit"_s);
    const auto expiration = [](const QString& symbol) -> QString {
        // .SPY270108C450 -> 2027-01-08
        const auto m = QRegularExpression(u"(\\d\\d)(\\d\\d)(\\d\\d)[CP][\\d.]+$"_s).match(symbol);
        return u"20"_s + m.captured(1) + u'-' + m.captured(2) + u'-' + m.captured(3);
    };
    for (const QString& line : lines) {
        SCOPED_TRACE(line.toStdString());
        const QStringList f = line.split(u',');
        ASSERT_EQ(f.size(), 16);
        EXPECT_TRUE(QDateTime::fromString(f[0], Qt::ISODate).isValid());
        EXPECT_TRUE(f[0].endsWith(u'Z'));
        EXPECT_EQ(f[1], u"scan"_s);
        EXPECT_EQ(f[2], u"SPY"_s);
        // The stored date is checked against the one inside the leg symbol, not against the F-Exp
        // column.
        EXPECT_EQ(f[3], expiration(scanned[FRONT_SYMBOL]));
        EXPECT_EQ(f[4], expiration(scanned[BACK_SYMBOL]));
        EXPECT_EQ(f[5], scanned[int(ScanColumn::Strike)]);
        // Compared as text, so the store must return the full double. Both lines are held to the
        // first scan's figures, which needs a market that stays still between the two scans.
        EXPECT_EQ(f[14], scanned[int(ScanColumn::FwdFactor)]); // every digit
        EXPECT_EQ(f[15], scanned[int(ScanColumn::Debit)]);
    }
    // Times in one ISO form ending in Z sort as text. Equal ones are allowed, as two scans can
    // fall within the printed resolution.
    EXPECT_LE(lines[0].section(u',', 0, 0), lines[1].section(u',', 0, 0)) << "oldest first";

    const CliRun json = run_cli({u"history"_s, u"SPY"_s, u"--json"_s, u"--days"_s, u"1"_s});
    ASSERT_EQ(json.exit_code, 0) << json.err.toStdString();
    const auto parsed = nlohmann::json::parse(json.out.toStdString());
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0]["kind"], "scan");
    EXPECT_EQ(parsed[0]["ticker"], "SPY");
    EXPECT_EQ(parsed[0]["front_exp"], expiration(scanned[FRONT_SYMBOL]).toStdString());
    EXPECT_EQ(parsed[0]["fwd_factor"].get<double>(), scanned[int(ScanColumn::FwdFactor)].toDouble());

    const CliRun table = run_cli({u"history"_s, u"SPY"_s});
    ASSERT_EQ(table.exit_code, 0);
    const QStringList rows = table.out.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(rows[0].startsWith(u"Time "_s)) << rows[0].toStdString();
    EXPECT_TRUE(rows[1].contains(u" scan "_s)) << rows[1].toStdString();

    // IWM isn't on the watchlist, so nothing was recorded for it. That is no error: status 0, with
    // the remark on standard error and nothing on standard output.
    const CliRun none = run_cli({u"history"_s, u"IWM"_s});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, QString());
    EXPECT_TRUE(none.err.contains(u"No history for IWM in the last 90 day(s)."_s)) << none.err.toStdString();
    const CliRun none_csv = run_cli({u"history"_s, u"IWM"_s, u"--csv"_s});
    // In CSV form the header still comes, so a program reading the output gets a well-formed empty
    // table.
    EXPECT_EQ(none_csv.out.count(u'\n'), 1) << "the header only";

    struct Bad {
        QStringList args;
        QString message;
    };
    // Covers a number out of range, a value that is no number, a missing ticker, and --days
    // without the command it belongs to.
    const std::vector<Bad> bad{
        {{u"history"_s, u"SPY"_s, u"--days"_s, u"0"_s}, u"--days needs a whole number from 1 to 3650"_s},
        {{u"history"_s, u"SPY"_s, u"--days"_s, u"x"_s}, u"--days needs a whole number from 1 to 3650"_s},
        {{u"history"_s}, u"usage: kestrive-scan history TICKER [--days N] [--csv|--json]"_s},
        {{u"--days"_s, u"5"_s}, u"--days goes with the history command"_s},
    };
    for (const Bad& b : bad) {
        const CliRun r = run_cli(b.args);
        EXPECT_EQ(r.exit_code, 1) << b.args.join(u' ').toStdString();
        EXPECT_TRUE(r.err.contains(b.message)) << r.err.toStdString();
    }
    const CliRun help = run_cli({u"--help"_s});
    EXPECT_TRUE(help.out.contains(u"--no-history"_s));
    EXPECT_TRUE(help.out.contains(u"history TICKER"_s));
}

// Two scans finishing together both land in one history file.
TEST_F(ScanCli, TwoScansAtOnceAreBothRecorded)
{
    const QStringList args{u"--settings"_s, m_settings, u"--grant-stdin"_s, u"--quiet"_s};
    QProcess a;
    QProcess b;
    // Waits for its grant on standard input, so it can't get far while the ticker for the second
    // scan is worked out.
    a.start(test::build_dir() + u"/bin/kestrive-scan"_s, args);
    const QString other = priced_ticker();
    ASSERT_FALSE(other.isEmpty());
    b.start(test::build_dir() + u"/bin/kestrive-scan"_s, args + QStringList{u"--ticker"_s, other});
    // Both get their grants here, one right after the other, which is what makes the two runs
    // overlap.
    for (QProcess* p : {&a, &b}) {
        ASSERT_TRUE(p->waitForStarted(30000));
        p->write(GRANT);
        p->closeWriteChannel();
    }
    for (QProcess* p : {&a, &b}) {
        ASSERT_TRUE(p->waitForFinished(150000));
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
    }
    const auto ko = nlohmann::json::parse(run_cli({u"history"_s, other, u"--json"_s}).out.toStdString());
    // One row from the full scan and one from the single-ticker scan. SPY was in the full scan
    // alone, hence one row below.
    EXPECT_EQ(ko.size(), 2u);
    const auto spy = nlohmann::json::parse(run_cli({u"history"_s, u"SPY"_s, u"--json"_s}).out.toStdString());
    EXPECT_EQ(spy.size(), 1u);
}

// A history file that cannot be used never costs the scan its rows.
TEST_F(ScanCli, BrokenHistoryLeavesTheScanAlone)
{
    const QString dir = m_home.path() + u"/.config/morrowfen"_s;
    const QString db = dir + u"/history.sqlite"_s;
    struct Case {
        const char* name;
        // Damages the store after the directory has been made anew and before the scan runs.
        std::function<void()> break_it;
        QString warning;
        // Whether the scan can still store its row: yes once the bad file is moved aside, no when
        // the path can't be opened.
        bool recorded;
    };
    // The first case puts 8,000 bytes of text where the database belongs. The second puts a
    // directory there, which can't be opened as a file.
    const std::vector<Case> cases{
        {"not a database",
         [&] {
             QFile f(db);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write(QByteArray("garbage ").repeated(1000));
         },
         u"WARNING History store "_s + db + u" cannot be read (file is not a database) — moved it to "_s, true},
        {"cannot be opened", [&] { ASSERT_TRUE(QDir().mkpath(db)); }, u"WARNING History is off: could not open "_s + db,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left behind, above all its log and the file it moved aside,
        // which the checks below would otherwise count.
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        c.break_it();
        const CliRun run = scan({u"--csv"_s, u"--quiet"_s, u"--ticker"_s, u"SPY"_s});
        ASSERT_EQ(run.exit_code, 0) << run.err.toStdString();
        // The header and the SPY row, the same as with a working history.
        EXPECT_EQ(run.out.split(u'\n', Qt::SkipEmptyParts).size(), 2) << run.out.toStdString();
        QFile log_file(dir + u"/kestrive-scan.log"_s);
        ASSERT_TRUE(log_file.open(QIODevice::ReadOnly));
        // The warning is looked for in the log, since the run is started with --quiet.
        const QString log_text = QString::fromUtf8(log_file.readAll());
        EXPECT_TRUE(log_text.contains(c.warning)) << log_text.toStdString();
        if (c.recorded) {
            // The damaged file is kept under a new name, not deleted.
            EXPECT_EQ(QDir(dir).entryList({u"history.sqlite.corrupt-*"_s}, QDir::Files).size(), 1);
            const CliRun history = run_cli({u"history"_s, u"SPY"_s, u"--csv"_s});
            // The header and one row: the scan that found the damage also recorded itself in the
            // new store.
            EXPECT_EQ(history.out.count(u'\n'), 2) << history.out.toStdString();
        }
    }
}

// The history command only reads: a damaged file is reported and left where
// it is, for the app (or the user) to deal with.
TEST_F(ScanCli, HistoryCommandReportsADamagedFileAndLeavesItInPlace)
{
    const QString dir = m_home.path() + u"/.config/morrowfen"_s;
    const QString db = dir + u"/history.sqlite"_s;
    QDir().mkpath(dir);
    // Kept in a variable, so the file can be compared with it after each run.
    const QByteArray garbage = QByteArray("garbage ").repeated(1000);
    {
        QFile f(db);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(garbage);
    }
    // Both forms are run because CSV prints its header even for an empty history; a damaged store
    // must suppress it.
    for (const QStringList& args :
         {QStringList{u"history"_s, u"SPY"_s}, QStringList{u"history"_s, u"SPY"_s, u"--csv"_s}}) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const CliRun run = run_cli(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, QString()) << "no header for a file that cannot be read";
        EXPECT_TRUE(run.err.contains(u"kestrive-scan: the history store "_s + db
                                     + u" is damaged (file is not a database); it was left in place"_s))
            << run.err.toStdString();
        QFile f(db);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), garbage);
        // Unlike a scan, this command must not move the file aside, so no renamed copy may appear.
        EXPECT_TRUE(QDir(dir).entryList({u"history.sqlite.corrupt-*"_s}).isEmpty());
    }
}

} // namespace
