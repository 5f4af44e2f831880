// Writes the seed corpora no fixture holds, with the program's own writers:
//   fuzz_make_seeds <fixtures dir> <corpus root>
// Each target's seeds go to <corpus root>/<target>/.

#include "base/config.h"
#include "broker/chain_cache.h"
#include "core/data_models.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <limits>

using namespace kestrive;
using namespace Qt::StringLiterals;
using nlohmann::ordered_json;

namespace {

QString g_root;

void seed(const QString& target, const QString& name, const QByteArray& bytes)
{
    const QString dir = g_root + u'/' + target;
    QDir().mkpath(dir);
    QFile file(dir + u'/' + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", qPrintable(file.fileName()));
        std::exit(1);
    }
}

QByteArray read(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "make_seeds: cannot read %s\n", qPrintable(path));
        std::exit(1);
    }
    return file.readAll();
}

// A state file as its writer left it in CONFIG_DIR().
void seed_state_file(const QString& target, const QString& file_name)
{
    seed(target, file_name, read(CONFIG_DIR() + u'/' + file_name));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <fixtures dir> <corpus root>\n", argv[0]);
        return 2;
    }
    const QString fixtures = QString::fromLocal8Bit(argv[1]);
    g_root = QString::fromLocal8Bit(argv[2]);
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", QFile::encodeName(home.path()));
    QDir().mkpath(CONFIG_DIR());

    // settings.json: the defaults with a broker URL, and a few odd values the reader keeps.
    ordered_json settings = DEFAULT_SETTINGS();
    settings["api_base_url"] = "http://127.0.0.1:8000";
    save_settings(settings);
    seed_state_file(u"fuzz_settings_file"_s, u"settings.json"_s);
    settings["chain_cache_ttl_days"] = std::numeric_limits<double>::quiet_NaN();
    settings["min_price"] = "12.5";
    settings["extra"] = ordered_json::array({1, "two", nullptr});
    save_settings(settings);
    seed(u"fuzz_settings_file"_s, u"odd_settings.json"_s, read(CONFIG_DIR() + u"/settings.json"_s));

    // positions.json: one position with its live figures, one fresh.
    Position p;
    p.id = u"3b7f0c1e-5b7a-4c55-9a55-0e3d2b6c9d01"_s;
    p.ticker = u"AAPL"_s;
    p.strike = 190.0;
    p.front_expiry = u"2026-07-17"_s;
    p.back_expiry = u"2026-08-21"_s;
    p.front_credit = 3.1;
    p.back_paid = 5.4;
    p.contracts = 2;
    p.notes = u"earnings play — ünïcode"_s;
    p.opened_on = u"2026-06-15"_s;
    p.opened_fwd_factor = 0.31;
    p.front_sym = u".AAPL260717C190"_s;
    p.back_sym = u".AAPL260821C190"_s;
    p.f_bid = 3.0;
    p.cur_pl = std::numeric_limits<double>::infinity();
    Position fresh;
    fresh.id = u"0d2c"_s;
    fresh.ticker = u"SPY"_s;
    fresh.strike = 452.5;
    fresh.front_expiry = u"2026-07-10"_s;
    fresh.back_expiry = u"2026-07-24"_s;
    save_positions_raw(ordered_json::array({p.to_dict(), fresh.to_dict()}));
    seed_state_file(u"fuzz_positions_file"_s, u"positions.json"_s);

    // ticker_info.json in its one-line form.
    ordered_json tickers = ordered_json::object();
    tickers["AAPL"] = {{"earnings", "2026-07-30"}, {"market_cap", 2.8e12}, {"ex_div", nullptr}, {"fetched_at", 1.8e9}};
    tickers["SPY"] = {{"earnings", nullptr}, {"market_cap", nullptr}, {"ex_div", "2026-06-20"}, {"fetched_at", 1.7e9}};
    save_ticker_cache(tickers);
    seed_state_file(u"fuzz_ticker_info_file"_s, u"ticker_info.json"_s);

    // chain_cache.bin, its blobs and their JSON, from the realistic chain answer.
    const QByteArray answer = read(fixtures + u"/broker/nested_chain.json"_s);
    const CompactChain chain = compact_chain(answer);
    const std::string json = chain_to_json(chain);
    const QByteArray blob = deflate_level1(json);
    ChainCacheEntries entries;
    entries[u"AAPL"_s] = ChainCacheEntry{blob, 1.8e9};
    entries[u"SPY"_s] = ChainCacheEntry{deflate_level1(chain_to_json(CompactChain{chain.front()})), 1.7e9};
    save_chain_cache(entries);
    seed_state_file(u"fuzz_chain_cache_file"_s, u"chain_cache.bin"_s);
    seed(u"fuzz_chain_blob"_s, u"blob.z"_s, blob);
    seed(u"fuzz_chain_blob"_s, u"compact.json"_s, QByteArray::fromStdString(json));

    // REST answers the fixtures lack, in the broker's shapes.
    seed(u"fuzz_oauth_answer"_s, u"token.json"_s,
         R"({"access_token":"eyJhbGciOi.x.y","token_type":"Bearer","expires_in":900})");
    seed(u"fuzz_oauth_answer"_s, u"error.json"_s,
         R"({"error_code":"invalid_grant","error_description":"Invalid JWT"})");
    seed(u"fuzz_quote_token_answer"_s, u"quote_token.json"_s,
         R"({"data":{"token":"dGVzdA==","dxlink-url":"wss://tasty-openapi-ws.dxfeed.com/realtime",)"
         R"("level":"api","issued-at":"2026-06-15T13:00:00.000Z","expires-at":"2026-06-16T13:00:00.000Z"},)"
         R"("context":"/api-quote-tokens"})");
    seed(u"fuzz_market_holidays"_s, u"holidays.json"_s,
         R"({"data":{"market-holidays":["2026-01-01","2026-01-19","2026-12-25"],)"
         R"("market-half-days":["2026-11-27","2026-12-24"]},"context":"/market-time/equities/holidays"})");
    seed(u"fuzz_watchlist"_s, u"small.csv"_s, "Ticker,Name\nSPY,SPDR S&P 500\n aapl \n\nTICKER\nbrk.b,Berkshire\r\n");
    return 0;
}
