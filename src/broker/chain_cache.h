#pragma once

#include "base/clocks.h"
#include "core/data_models.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

#include <nlohmann/json.hpp>

#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kestrive {

inline constexpr int CHAIN_CACHE_MAX = 6000;
inline constexpr int CHAIN_TTL_DEFAULT_SECS = 604800;

// Generous real-world maxima of one chain: the largest index chains list a few
// hundred expirations and tens of thousands of strikes in a few megabytes of
// compact JSON. An answer or a cached blob past any of them is unreadable, so
// a small compressed blob can never ask for gigabytes.
inline constexpr qsizetype CHAIN_JSON_MAX_BYTES = 32 * 1024 * 1024; // compact JSON, inflated
inline constexpr int CHAIN_MAX_ROOTS = 64;
inline constexpr int CHAIN_MAX_EXPIRATIONS = 2000; // over all roots
inline constexpr int CHAIN_MAX_STRIKES = 250000; // over all expirations
// Largest chain_cache.bin read: CHAIN_CACHE_MAX big chains with room to spare.
inline constexpr qint64 CHAIN_CACHE_FILE_MAX_BYTES = qint64(1) << 30;

// The broker's chain answer is unusable (bad JSON, no data.items array).
class ChainFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a whole option-chain answer ({"data": {"items": [...]}}) straight into
// the compact form in one SAX pass, within the maxima above; "items": null is
// an empty chain. Throws ChainFormatError.
CompactChain compact_chain(const QByteArray& answer);
// The same for a bare `items` array; "null" or empty text gives an empty chain.
CompactChain compact_chain_items(const QByteArray& items);

// The compact chain as JSON text with the broker's key names, strike prices
// in their own JSON type; and back (throws ChainFormatError).
std::string chain_to_json(const CompactChain& chain);
CompactChain chain_from_json(const std::string& json);

// zlib (RFC 1950) at level 1; inflate refuses output beyond max_output.
QByteArray deflate_level1(std::string_view data);
std::optional<std::string> inflate_bounded(const QByteArray& blob, qsizetype max_output = CHAIN_JSON_MAX_BYTES);

struct ChainCacheEntry {
    QByteArray blob;
    double fetched_at = 0.0;
    bool operator==(const ChainCacheEntry&) const = default;
};

// Symbol -> entry, in symbol order (the file's entry order carries no meaning).
using ChainCacheEntries = std::map<QString, ChainCacheEntry>;

// Compressed compact chains by ticker with LRU bound, per-call time-to-live,
// counters, a dirty flag (changed since the last export) and a loaded flag.
// Packing and unpacking happen outside the lock.
class ChainCache {
public:
    explicit ChainCache(int maximum = CHAIN_CACHE_MAX, SecondsClock wall_clock = wall_clock_now);

    std::optional<CompactChain> get(const QString& symbol, double ttl_seconds);
    void put(const QString& symbol, const CompactChain& chain);
    int invalidate(const QStringList& symbols);
    int clear();
    // entries, hits, misses, evictions, bytes, mb, max
    nlohmann::ordered_json stats() const;
    // (loaded, skipped)
    std::pair<int, int> import_entries(const ChainCacheEntries& entries, double ttl_seconds);
    std::optional<ChainCacheEntries> export_entries();
    bool loaded_from_disk() const;
    bool dirty() const;

private:
    struct Slot {
        ChainCacheEntry entry;
        std::list<QString>::iterator order_pos;
    };
    void remove_locked(QHash<QString, Slot>::iterator it);
    void store_locked(const QString& symbol, ChainCacheEntry entry);

    mutable QMutex m_mutex;
    QHash<QString, Slot> m_entries;
    std::list<QString> m_order; // least recently used first
    int m_max;
    qint64 m_hits = 0;
    qint64 m_misses = 0;
    qint64 m_evictions = 0;
    qint64 m_bytes = 0;
    bool m_dirty = false;
    bool m_loaded = false;
    SecondsClock m_clock;
};

// chain_cache.bin in the state directory.
QString chain_cache_path();

// Pure codec of the file's bytes. parse throws std::runtime_error for an
// unreadable file; `truncated_after` is set when blobs ran short.
struct ChainCacheParse {
    ChainCacheEntries entries;
    std::optional<int> truncated_after;
    bool bad_magic = false;
};
ChainCacheParse parse_chain_cache(const QByteArray& bytes);
QByteArray serialize_chain_cache(const ChainCacheEntries& entries);

ChainCacheEntries load_chain_cache();
void save_chain_cache(const ChainCacheEntries& entries);
void clear_chain_cache();

} // namespace kestrive
