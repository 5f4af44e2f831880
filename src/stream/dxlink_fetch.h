#pragma once

#include "broker/quote_token.h"
#include "stream/dxlink.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kestrive {

inline constexpr int QUOTE_SOCKETS = 4;
inline constexpr int QUOTE_BATCH_SIZE = 200;
inline constexpr double QUOTE_FETCH_TIMEOUT = 25.0;
inline constexpr int QUOTE_FETCH_RETRIES = 2;
inline constexpr double QUOTE_RETRY_PAUSE_SECS = 2.0;
inline constexpr int RAW_MSGS_KEPT = 10;
inline constexpr int RAW_MSG_CHARS = 400;

// What one short-lived socket saw. A record made without a socket carries only `error`.
struct FetchDiagnostics {
    bool connected = false;
    bool authorized = false;
    bool channel_opened = false;
    std::optional<QString> error;
    QStringList raw_msgs; // first messages received, cut short

    static FetchDiagnostics error_only(const QString& message)
    {
        FetchDiagnostics d;
        d.error = message;
        return d;
    }
};

using FetchDiagnosticsList = std::vector<FetchDiagnostics>;

// Options are symbols starting with "." or containing "/"; the rest are equities.
bool is_option_symbol(const QString& symbol);
// An equity needs a price (last, else mid), an option a bid.
bool sufficiently_priced(const QString& symbol, const Quote& quote);

// True once the caller no longer wants the answer (a cancelled or signed-out
// scan); polled a few times a second, also from pool threads.
using FetchCancelled = std::function<bool()>;
inline constexpr int FETCH_CANCEL_POLL_MS = 100;
// The error of a fetch given up because the caller cancelled it.
inline const QString FETCH_CANCELLED = QStringLiteral("cancelled");

// One socket for all `symbols`; blocks the caller up to `timeout` seconds, or
// until `cancelled` says so. The socket's loop runs on Qt's global thread pool.
// Those of `symbols` also in `summary_symbols` get Summary events too (their
// open interest), and the fetch waits for those as well.
std::pair<QuoteMap, FetchDiagnostics> fetch_quotes_dxlink(const QuoteTokenRecord& token_data,
                                                          const QStringList& symbols,
                                                          double timeout = QUOTE_FETCH_TIMEOUT,
                                                          const FetchCancelled& cancelled = {},
                                                          const QSet<QString>& summary_symbols = {});

// Batches of `batch_size` on up to `sockets` sockets at once; a single batch
// runs on the calling thread. Records come in completion order.
std::pair<QuoteMap, FetchDiagnosticsList>
fetch_quotes_batched(const QuoteTokenRecord& token_data, const QStringList& symbols, int batch_size = QUOTE_BATCH_SIZE,
                     double timeout = QUOTE_FETCH_TIMEOUT, int sockets = QUOTE_SOCKETS,
                     const FetchCancelled& cancelled = {}, const QSet<QString>& summary_symbols = {});

// Repeats the whole fetch with a forced token while sockets connect but never
// authorise. Only a failure raised while getting the token reaches the caller.
// Once `cancelled` holds, nothing more is asked of the broker and the sockets
// in flight are closed.
std::pair<QuoteMap, FetchDiagnosticsList>
fetch_quotes_with_retry(QuoteTokenSource& api, const QStringList& symbols, int batch_size = QUOTE_BATCH_SIZE,
                        double timeout = QUOTE_FETCH_TIMEOUT, int retries = QUOTE_FETCH_RETRIES,
                        double retry_pause = QUOTE_RETRY_PAUSE_SECS, const FetchCancelled& cancelled = {},
                        const QSet<QString>& summary_symbols = {});

// One line explaining why the records brought no prices.
QString describe_diags(const FetchDiagnosticsList& diags);

} // namespace kestrive
