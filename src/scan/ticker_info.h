#pragma once
// Ticker reference data (market cap, next earnings and ex-dividend dates)
// through the ticker cache, ticker_info.json.

#include "core/data_models.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>

namespace kestrive {

class MarketDataSession;

// A ticker-cache entry still good at `fetch_time` (seconds since the epoch) for
// `lifetime` seconds, and whose earnings and ex-dividend dates have not passed.
std::optional<TickerInfo> cached_ticker_info(const nlohmann::ordered_json& entry, double fetch_time, double lifetime,
                                             const QDate& today);

// Symbol -> reference data, through the ticker cache. Worker threads only.
// `not_fetched` receives the symbols whose request failed: absent from the
// result and from the cache, so the next call asks for them again.
std::map<QString, TickerInfo> fetch_ticker_info(MarketDataSession& session, const QStringList& symbols,
                                                const std::function<void(int, int)>& progress_cb = {}, int ttl_days = 7,
                                                bool force_refresh = false, const std::function<bool()>& cancelled = {},
                                                const std::function<void(const QStringList&)>& on_refreshed = {},
                                                QStringList* not_fetched = nullptr);

} // namespace kestrive
