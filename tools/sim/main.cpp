// kestrive-sim: a local broker and DXLink feed for trying Kestrive without an
// account, for the network tests and for the benchmarks.
#include "sim_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

using namespace Qt::StringLiterals;

// Runs in three stages: declare the options, turn their text into a SimConfig, then start the
// server and hand over to Qt's event loop. Exit code 2 means a bad option value and 1 means the
// server could not start; otherwise the code comes from the event loop.
int main(int argc, char** argv)
{
    // Has to exist before the parser runs, because process() takes the arguments from it. The name
    // and version set next are what --version prints.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"kestrive-sim"_s);
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTRIVE_VERSION));

    // Used only to show and apply the built-in sign-in texts as option defaults. The configuration
    // that reaches the server is cfg, filled further down.
    kestrive::sim::SimConfig defaults;
    QCommandLineParser p;
    p.setApplicationDescription(
        u"Simulated Tastytrade REST API and DXLink quote feed on 127.0.0.1, served from a seeded "
        "synthetic market. Prints \"READY http://127.0.0.1:PORT\" once listening; use that URL as "
        "api_base_url and the grant below to sign in. While it runs, POST /_sim/faults with a JSON "
        "object switches faults (members never_authorize, reject_next_quote_token, error_5xx_share, "
        "rest_latency_ms, drop_oauth, close_feed_after_s, chain_rate_per_s, chain_burst, retry_after, "
        "oauth_expires_in_s, keepalive_timeout_s, stall_feed, feed_keepalive_timeout_s, expire_access_tokens, "
        "close_feed_connections, "
        "force_status {path, status, count, body, retry_after}), and "
        "GET /_sim/stats reports request counters and GET /_sim/tokens every access and quote token "
        "issued so far; all answer loopback clients only."_s);
    p.addHelpOption();
    p.addVersionOption();
    // Registers an option and hands back a copy; the parser later finds it by name, so the copy is
    // enough for value() and isSet(). Leaving out the value name makes the option a plain switch
    // that takes no argument.
    const auto opt = [&p](const QString& name, const QString& help, const QString& value = {},
                          const QString& def = {}) {
        QCommandLineOption o(name, help, value, def);
        p.addOption(o);
        return o;
    };
    const auto port = opt(u"port"_s, u"TCP port on 127.0.0.1; 0 picks a free one (default 0)."_s, u"n"_s, u"0"_s);
    const auto secret = opt(u"client-secret"_s, u"OAuth client secret accepted (default sim-client-secret)."_s,
                            u"text"_s, defaults.client_secret);
    const auto refresh = opt(u"refresh-token"_s, u"OAuth refresh token accepted (default sim-refresh-token)."_s,
                             u"text"_s, defaults.refresh_token);
    const auto seed = opt(u"seed"_s, u"Market seed: same seed, same market (default 1)."_s, u"n"_s, u"1"_s);
    const auto watchlist =
        opt(u"watchlist"_s, u"CSV of tickers (first column; default the shipped full.csv)."_s, u"path"_s);
    const auto today = opt(u"today"_s, u"Date expirations count from, YYYY-MM-DD (default today)."_s, u"date"_s);
    const auto tick = opt(u"tick-rate"_s, u"Price moves per second; 0 = static prices (default 1)."_s, u"hz"_s, u"1"_s);
    const auto latency = opt(u"rest-latency-ms"_s, u"Delay before every REST answer (default 0)."_s, u"ms"_s, u"0"_s);
    const auto chainRate =
        opt(u"chain-rate"_s, u"Sustained option-chain requests per second before 429; 0 = unlimited (default 20)."_s,
            u"per-s"_s, u"20"_s);
    const auto chainBurst =
        opt(u"chain-burst"_s, u"Token-bucket size of the chain limit (default = rate)."_s, u"n"_s, u"0"_s);
    const auto retryAfter = opt(u"retry-after"_s, u"Send Retry-After with each 429 (default: no header)."_s);
    const auto expiresIn =
        opt(u"oauth-expires-in"_s, u"expires_in of issued access tokens (default 900)."_s, u"s"_s, u"900"_s);
    const auto quoteTtl =
        opt(u"quote-token-ttl"_s, u"Lifetime of issued quote tokens (default 86400)."_s, u"s"_s, u"86400"_s);
    const auto share5xx =
        opt(u"error-5xx-share"_s, u"Share (0..1) of REST answers replaced by a 503 (default 0)."_s, u"x"_s, u"0"_s);
    const auto closeAfter =
        opt(u"close-feed-after"_s, u"Close every DXLink connection this long after it opened; 0 = never."_s, u"s"_s,
            u"0"_s);
    const auto never = opt(u"never-authorize"_s, u"DXLink never authorises (AUTH_STATE stays UNAUTHORIZED)."_s);
    const auto rejectNext =
        opt(u"reject-next-quote-token"_s, u"The first quote token issued is refused by the feed."_s);
    const auto dropOauth = opt(u"drop-oauth"_s, u"Drop OAuth connections without an answer."_s);
    const auto keepalive =
        opt(u"keepalive-timeout"_s, u"Close a DXLink client silent this long with ERROR TIMEOUT (default 60)."_s,
            u"s"_s, u"60"_s);
    const auto feedTimeout = opt(u"feed-keepalive-timeout"_s,
                                 u"The keepaliveTimeout the feed announces: how long a client may wait for a message "
                                 "(seconds, fractions allowed; default 60)."_s,
                                 u"s"_s, u"60"_s);
    const auto stall = opt(u"stall-feed"_s,
                           u"DXLink connections send nothing (no data, no KEEPALIVE) but stay open: a silent feed."_s);
    const auto maxFrame =
        opt(u"max-frame-bytes"_s, u"Largest DXLink message accepted (default 65536)."_s, u"n"_s, u"65536"_s);
    const auto aggregation =
        opt(u"aggregation-period"_s, u"Feed aggregation period in seconds; 0 = the client's choice (default 0)."_s,
            u"s"_s, u"0"_s);
    const auto fieldOrder = opt(u"field-order"_s,
                                u"Announced field order of an event type, e.g. Quote=askPrice,eventSymbol,bidPrice "
                                "(repeatable)."_s,
                                u"type=fields"_s);
    const auto eventType = opt(u"announce-event-type"_s, u"Put eventType first in every announced field list."_s);
    const auto verbose = opt(u"verbose"_s, u"Log every REST request and DXLink connection to stderr."_s);
    // Ends the process by itself for --help, --version and unknown options, so the code below runs
    // only with arguments the parser accepted.
    p.process(app);

    // Reads an option as a number and ends the program with code 2 when the text is not a number
    // or lies outside lo..hi, both ends included. Members of type int are cast from the result,
    // which drops a fraction: --rest-latency-ms 12.9 becomes 12.
    const auto number = [&p](const QCommandLineOption& o, double lo, double hi) {
        bool ok = false;
        const double v = p.value(o).toDouble(&ok);
        if (!ok || v < lo || v > hi) {
            std::fprintf(stderr, "kestrive-sim: bad value for --%s: %s\n", qPrintable(o.names().constFirst()),
                         qPrintable(p.value(o)));
            // Leaving from inside the lambda spares each caller an error path. It happens before
            // the server object is created, so there is nothing running to shut down.
            std::exit(2);
        }
        return v;
    };

    kestrive::sim::SimConfig cfg;
    // The upper limit is the largest quint16, so the cast cannot wrap to another port.
    cfg.port = static_cast<quint16>(number(port, 0, 65535));
    cfg.client_secret = p.value(secret);
    cfg.refresh_token = p.value(refresh);
    bool seedOk = false;
    // Parsed as an integer instead of through number(), because a double holds whole numbers
    // exactly only up to 2^53 and two large seeds could become the same one.
    cfg.seed = p.value(seed).toULongLong(&seedOk);
    if (!seedOk) {
        std::fprintf(stderr, "kestrive-sim: bad value for --seed\n");
        return 2;
    }
    cfg.watchlist_path = p.value(watchlist);
    // Without the option the date is left as SimConfig has it; MarketModel takes the current date
    // when it is given an invalid one.
    if (p.isSet(today)) {
        cfg.today = QDate::fromString(p.value(today), Qt::ISODate);
        if (!cfg.today.isValid()) {
            std::fprintf(stderr, "kestrive-sim: bad value for --today\n");
            return 2;
        }
    }
    cfg.tick_rate_hz = number(tick, 0, 1000);
    cfg.rest_latency_ms = static_cast<int>(number(latency, 0, 600000));
    cfg.chain_rate_per_s = number(chainRate, 0, 1e6);
    cfg.chain_burst = number(chainBurst, 0, 1e6);
    cfg.retry_after = p.isSet(retryAfter);
    // The limit of 1e8 seconds stays well below the int maximum of 2147483647, so the cast cannot
    // overflow.
    cfg.oauth_expires_in_s = static_cast<int>(number(expiresIn, 1, 1e8));
    cfg.quote_token_ttl_s = static_cast<int>(number(quoteTtl, 1, 1e8));
    cfg.error_5xx_share = number(share5xx, 0, 1);
    cfg.close_feed_after_s = static_cast<int>(number(closeAfter, 0, 1e8));
    cfg.never_authorize = p.isSet(never);
    cfg.reject_next_quote_token = p.isSet(rejectNext);
    cfg.drop_oauth = p.isSet(dropOauth);
    cfg.keepalive_timeout_s = static_cast<int>(number(keepalive, 1, 1e6));
    // Stays a double, unlike the client timeout above, so that a test can ask for a fraction of a
    // second, down to 0.01.
    cfg.feed_keepalive_timeout_s = number(feedTimeout, 0.01, 1e6);
    cfg.stall_feed = p.isSet(stall);
    cfg.max_frame_bytes = static_cast<int>(number(maxFrame, 256, 1e9));
    cfg.aggregation_period_s = number(aggregation, 0, 60);
    const QStringList orders = p.values(fieldOrder);
    // Splits each value at its first equals sign. "Quote=askPrice, bidPrice" gives the type
    // "Quote" and the fields "askPrice" and "bidPrice", with the blanks around names removed.
    for (const QString& spec : orders) {
        const QString type = spec.section(QLatin1Char('='), 0, 0).trimmed();
        // Empty parts are dropped, so "Quote=a,,b" counts as two fields. A value without an equals
        // sign leaves this list empty and is refused by the check below.
        const QStringList fields = spec.section(QLatin1Char('='), 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (type.isEmpty() || fields.isEmpty()) {
            std::fprintf(stderr, "kestrive-sim: bad value for --field-order: %s\n", qPrintable(spec));
            return 2;
        }
        QStringList trimmed;
        for (const QString& f : fields)
            trimmed << f.trimmed();
        cfg.field_order.insert(type, trimmed);
    }
    cfg.announce_event_type = p.isSet(eventType);
    cfg.verbose = p.isSet(verbose);

    // Declared after the application object and therefore destroyed before it, while Qt is still
    // up.
    kestrive::sim::SimServer server;
    if (!server.start(cfg)) {
        std::fprintf(stderr, "kestrive-sim: %s\n", qPrintable(server.error()));
        return 1;
    }
    // Goes to stderr so that stdout carries just the READY line, which a calling script can read
    // without filtering.
    std::fprintf(stderr,
                 "kestrive-sim: %lld tickers, seed %llu; sign in with client secret \"%s\" and refresh token \"%s\"\n",
                 static_cast<long long>(server.market().tickers().size()), static_cast<unsigned long long>(cfg.seed),
                 qPrintable(cfg.client_secret), qPrintable(cfg.refresh_token));
    // Printed after start() has succeeded, so a reader that waits for this line can connect at
    // once. With port 0 it is also how the caller learns which port was picked.
    std::printf("READY %s\n", qPrintable(server.base_url()));
    // Output to a pipe is normally held in a buffer. Without the flush the waiting reader would
    // see nothing while the event loop below keeps running.
    std::fflush(stdout);
    return QCoreApplication::exec();
}
