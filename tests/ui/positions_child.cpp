// Child process for the kill test: the main window on a private simulator
// whose prices move quickly, streaming N positions (created on the first run;
// the last a double calendar, so its put calendar streams and saves too).
// Prints "streaming" once every position's opening snapshot is on disk; then
// edits their notes one after another, rewriting positions.json every 20 ms,
// until it is killed.
#include "base/applog.h"
#include "base/config.h"
#include "session/api_session.h"
#include "sim_server.h"
#include "ui/main_window.h"
#include "ui/models.h"
#include "ui/positions_live.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace kestrive;
using json = nlohmann::ordered_json;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int count = std::min(argc > 1 ? std::atoi(argv[1]) : 4, 8);
    log().setup();

    sim::SimConfig config;
    config.tick_rate_hz = 25;
    sim::SimServer server;
    if (!server.start(config)) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(server.error()));
        return 2;
    }
    json settings = load_settings();
    settings["api_base_url"] = server.base_url().toStdString();
    save_settings(settings);

    if (load_positions_raw().empty()) {
        const QStringList tickers{QStringLiteral("SPY"),  QStringLiteral("QQQ"),  QStringLiteral("IWM"),
                                  QStringLiteral("AAPL"), QStringLiteral("MSFT"), QStringLiteral("JPM"),
                                  QStringLiteral("XOM"),  QStringLiteral("KO")};
        json raw = json::array();
        for (int i = 0; i < count; ++i) {
            const sim::SimTicker* t = server.market().ticker(tickers.at(i));
            const sim::SimExpiration& front = t->expirations.at(2);
            const sim::SimExpiration& back = t->expirations.at(5);
            Position p;
            p.id = QStringLiteral("p%1").arg(i);
            p.ticker = t->symbol;
            // A strike quoted on both sides at both expirations.
            for (std::size_t k = back.strikes.size() / 2; k < back.strikes.size() && p.strike == 0; ++k) {
                for (const sim::SimStrike& f : front.strikes) {
                    if (f.strike == back.strikes[k].strike && !server.market().is_illiquid(f.call_streamer)
                        && !server.market().is_illiquid(back.strikes[k].call_streamer)) {
                        p.strike = f.strike;
                        // Filled at today's mids, so the opening snapshot can be solved.
                        const sim::SimQuote fq = *server.market().quote(f.call_streamer);
                        const sim::SimQuote bq = *server.market().quote(back.strikes[k].call_streamer);
                        p.front_credit = (fq.bid + fq.ask) / 2;
                        p.back_paid = (bq.bid + bq.ask) / 2;
                    }
                }
            }
            if (i == count - 1) {
                // The put calendar below the money, quoted on both sides at both expirations.
                for (std::size_t k = back.strikes.size() / 2; k-- > 0 && p.put_strike == 0;) {
                    for (const sim::SimStrike& f : front.strikes) {
                        if (f.strike == back.strikes[k].strike && f.strike < p.strike
                            && !server.market().is_illiquid(f.put_streamer)
                            && !server.market().is_illiquid(back.strikes[k].put_streamer)) {
                            const sim::SimQuote fq = *server.market().quote(f.put_streamer);
                            const sim::SimQuote bq = *server.market().quote(back.strikes[k].put_streamer);
                            p.structure = Structure::Double;
                            p.put_strike = f.strike;
                            p.put_front_credit = (fq.bid + fq.ask) / 2;
                            p.put_back_paid = (bq.bid + bq.ask) / 2;
                        }
                    }
                }
            }
            p.front_expiry = front.date.toString(Qt::ISODate);
            p.back_expiry = back.date.toString(Qt::ISODate);
            p.opened_on = QDate::currentDate().toString(Qt::ISODate);
            p.notes = QStringLiteral("r\u00e9sum\u00e9: a note long enough to make a write take a while");
            raw.push_back(p.to_dict());
        }
        save_positions_raw(raw);
    }

    ApiSession session;
    session.set_credentials(config.client_secret, config.refresh_token);
    MainWindow window(&session);
    window.show();

    QTimer edits;
    edits.setInterval(20);
    int edit = 0;
    QObject::connect(&edits, &QTimer::timeout, [&] {
        auto& rows = window.positions_model()->rows();
        rows[std::size_t(edit % count)].notes =
            QStringLiteral("edit %1 of a note long enough to take a while").arg(edit);
        ++edit;
        window.positions_live()->save_positions();
    });

    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const json raw = load_positions_raw();
        if (int(raw.size()) != count)
            return;
        for (const auto& p : raw) {
            if (!p["opened_fwd_factor"].is_number())
                return;
        }
        poll.stop();
        std::puts("streaming");
        std::fflush(stdout);
        // The live figures are not persisted, so the file only changes when a
        // position does: edit one note after another to keep the saves coming.
        edits.start();
    });
    poll.start();
    return app.exec();
}
