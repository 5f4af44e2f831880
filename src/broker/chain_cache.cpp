/*
 * Reduces option chain JSON to a CompactChain and keeps such chains compressed, in memory and in a
 * file. A SAX handler reads both the broker's answer and the cache's own JSON. ChainCache::put
 * writes a chain as JSON, deflates it and stores it by symbol; get reverses those steps for
 * entries younger than the caller's limit. One mutex guards the hash, the recency list, the
 * counters and the dirty flag, while compression and parsing run outside it. For the file,
 * export_entries feeds save_chain_cache, and load_chain_cache's result goes to import_entries.
 */
#include "broker/chain_cache.h"

#include "base/applog.h"
#include "base/config.h"
#include "base/json_read.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// SAX handler that keeps only what the scan reads of a nested chain:
// data.items[].expirations[].{expiration-date, strikes[].{strike-price,
// call-streamer-symbol | call, put-streamer-symbol | put}}. Everything else is skipped without building
// a DOM, which is what keeps compaction at memory speed.
class ChainSax {
public:
    // The flag picks the accepted document: true for a bare items array, false for an object
    // holding data.items. The other shape stops the parse.
    explicit ChainSax(bool items_at_top) : m_items_at_top(items_at_top) {}

    // Other marks a container the scan does not read. Its contents are still parsed but match no
    // rule, so a "strikes" key inside one is ignored.
    enum class Role : std::uint8_t { Other, Root, Data, Items, Item, Expirations, Expiration, Strikes, Strike };
    // A key is recognised only inside the container it belongs to. Elsewhere it becomes None, and
    // its value is dropped.
    enum class KeyId : std::uint8_t {
        None,
        Data,
        Items,
        Expirations,
        ExpirationDate,
        Strikes,
        StrikePrice,
        Css,
        Call,
        Pss,
        Put,
        WithPuts
    };

    // The last root, its last expiration and that one's last strike are the ones being filled, so
    // values go through back().
    CompactChain out;
    bool saw_items = false;
    bool with_puts = false; // a root says its strikes' put symbols were kept
    std::string refusal; // why the handler stopped the parse, if it did

    bool Null()
    {
        if (m_stack.empty())
            return m_items_at_top; // a bare null items value is an empty chain
        if (top() == Role::Data && m_key == KeyId::Items) {
            if (saw_items)
                return false;
            saw_items = true; // "items": null lists no chain, like an empty array
            return true;
        }
        // An explicit null clears the field, so it stays distinct from a price of 0 or an empty
        // text.
        if (top() == Role::Strike && m_key == KeyId::StrikePrice)
            strike().strike_price = std::monostate{};
        else if (top() == Role::Expiration && m_key == KeyId::ExpirationDate)
            out.back().expirations.back().expiration_date.reset();
        return true;
    }
    bool Bool(bool b)
    {
        // Returning false makes rapidjson stop with an error. With no container open, the document
        // is a bare scalar, which is no chain.
        if (m_stack.empty())
            return false;
        // Only true has an effect, and a single marked root sets the flag for the whole chain.
        if (b && top() == Role::Item && m_key == KeyId::WithPuts)
            with_puts = true;
        return true;
    }
    bool Int(int v) { return number(double(v)); }
    bool Uint(unsigned v) { return number(double(v)); }
    bool Int64(int64_t v) { return number(double(v)); }
    bool Uint64(uint64_t v) { return number(double(v)); }
    bool Double(double v) { return number(v); }
    // The reader calls this only when told to deliver numbers as strings; that mode would bypass
    // number(), so it stops the parse.
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    bool String(const char* s, rapidjson::SizeType n, bool)
    {
        if (m_stack.empty())
            return false;
        const Role role = top();
        if (role == Role::Strike) {
            switch (m_key) {
            // A price sent as text stays text here, and chain_to_json writes it back as text.
            case KeyId::StrikePrice: strike().strike_price = std::string(s, n); break;
            case KeyId::Css: strike().call_streamer_symbol.assign(s, n); break;
            // Held aside until the strike closes, since the preferred "call-streamer-symbol" may
            // come before or after "call".
            case KeyId::Call: m_call.assign(s, n); break;
            case KeyId::Pss: strike().put_streamer_symbol.assign(s, n); break;
            case KeyId::Put: m_put.assign(s, n); break;
            default: break;
            }
        } else if (role == Role::Expiration && m_key == KeyId::ExpirationDate) {
            out.back().expirations.back().expiration_date = std::string(s, n);
        }
        return true;
    }
    bool Key(const char* s, rapidjson::SizeType n, bool)
    {
        const std::string_view k(s, n);
        // Cleared first, so the value of an unknown key is not taken for that of the key before
        // it.
        m_key = KeyId::None;
        switch (top()) {
        case Role::Root:
            if (k == "data")
                m_key = KeyId::Data;
            break;
        case Role::Data:
            if (k == "items")
                m_key = KeyId::Items;
            break;
        case Role::Item:
            if (k == "expirations")
                m_key = KeyId::Expirations;
            else if (k == "with-puts")
                m_key = KeyId::WithPuts;
            break;
        case Role::Expiration:
            if (k == "expiration-date")
                m_key = KeyId::ExpirationDate;
            else if (k == "strikes")
                m_key = KeyId::Strikes;
            break;
        case Role::Strike:
            if (k == "strike-price")
                m_key = KeyId::StrikePrice;
            else if (k == "call-streamer-symbol")
                m_key = KeyId::Css;
            else if (k == "call")
                m_key = KeyId::Call;
            else if (k == "put-streamer-symbol")
                m_key = KeyId::Pss;
            else if (k == "put")
                m_key = KeyId::Put;
            break;
        default: break;
        }
        return true;
    }
    bool StartObject()
    {
        if (!room_to_nest())
            return false;
        Role role = Role::Other;
        if (m_stack.empty()) {
            if (m_items_at_top)
                return false;
            role = Role::Root;
        } else {
            switch (top()) {
            case Role::Root: role = m_key == KeyId::Data ? Role::Data : Role::Other; break;
            case Role::Items:
                // Counting comes before the element is added, so a chain over the limit stops the
                // parse without growing further. The same holds for expirations and strikes.
                if (!count(m_roots, CHAIN_MAX_ROOTS, "roots"))
                    return false;
                role = Role::Item;
                out.emplace_back();
                break;
            case Role::Expirations:
                if (!count(m_expirations, CHAIN_MAX_EXPIRATIONS, "expirations"))
                    return false;
                role = Role::Expiration;
                out.back().expirations.emplace_back();
                break;
            case Role::Strikes:
                if (!count(m_strikes, CHAIN_MAX_STRIKES, "strikes"))
                    return false;
                role = Role::Strike;
                out.back().expirations.back().strikes.emplace_back();
                // Without this, a strike lacking its own symbols would inherit the fallbacks left
                // by the previous one.
                m_call.clear();
                m_put.clear();
                break;
            default: break;
            }
        }
        // Other is pushed as well, so that each closing bracket pops exactly the container it
        // closes.
        m_stack.push_back(role);
        m_key = KeyId::None;
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        // The fallback is settled only now, when all keys are known: "call" is used if
        // "call-streamer-symbol" was absent or empty, and puts work the same way. An object nested
        // in the strike has its own role and does not trigger this.
        if (top() == Role::Strike) {
            StrikeEntry& entry = strike();
            if (entry.call_streamer_symbol.empty())
                entry.call_streamer_symbol = std::move(m_call);
            if (entry.put_streamer_symbol.empty())
                entry.put_streamer_symbol = std::move(m_put);
        }
        m_stack.pop_back();
        m_key = KeyId::None;
        return true;
    }
    // Unlike StartObject, this leaves m_key set. That does no harm, because elements are judged by
    // the array's role on top of the stack, and the next Key() replaces it.
    bool StartArray()
    {
        if (!room_to_nest())
            return false;
        Role role = Role::Other;
        if (m_stack.empty()) {
            if (!m_items_at_top)
                return false;
            role = Role::Items;
            saw_items = true;
        } else if (top() == Role::Data && m_key == KeyId::Items) {
            // A second "items" would otherwise append to the first.
            if (saw_items)
                return false;
            role = Role::Items;
            saw_items = true;
        } else if (top() == Role::Item && m_key == KeyId::Expirations) {
            role = Role::Expirations;
        } else if (top() == Role::Expiration && m_key == KeyId::Strikes) {
            role = Role::Strikes;
        }
        m_stack.push_back(role);
        return true;
    }
    bool EndArray(rapidjson::SizeType)
    {
        m_stack.pop_back();
        return true;
    }

private:
    Role top() const { return m_stack.empty() ? Role::Other : m_stack.back(); }
    bool room_to_nest()
    {
        // Every open object and array counts towards the depth, including those with role Other.
        if (m_stack.size() < JSON_MAX_DEPTH)
            return true;
        refusal = "nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
        return false;
    }
    bool count(int& counter, int maximum, const char* what)
    {
        // Counters run over the whole document and are not reset per parent: two roots with 30
        // expirations each count as 60. A count equal to the maximum still passes.
        if (++counter <= maximum)
            return true;
        refusal = "more than " + std::to_string(maximum) + " " + what;
        return false;
    }
    // Valid only while a Strike is open, as back() on an empty vector is undefined. Callers check
    // top() first.
    StrikeEntry& strike() { return out.back().expirations.back().strikes.back(); }
    bool number(double v)
    {
        if (m_stack.empty())
            return false;
        if (top() == Role::Strike && m_key == KeyId::StrikePrice)
            strike().strike_price = v;
        return true;
    }

    bool m_items_at_top;
    int m_roots = 0;
    int m_expirations = 0;
    int m_strikes = 0;
    std::vector<Role> m_stack;
    KeyId m_key = KeyId::None;
    std::string m_call;
    std::string m_put;
};

constexpr qsizetype SIMD_SLACK = JSON_SIMD_SLACK;

CompactChain run_sax(const char* text, qsizetype size, qsizetype capacity, bool items_at_top, bool need_items,
                     bool* with_puts = nullptr)
{
    // Declared outside the branch because text may point into it until the parse ends.
    std::string padded;
    // The vectorised scanner reads past the NUL; text without that slack is copied first.
    if (capacity - size < SIMD_SLACK) {
        padded.reserve(size_t(size + SIMD_SLACK));
        padded.assign(text, size_t(size));
        text = padded.c_str();
    }
    ChainSax handler(items_at_top);
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text);
    const rapidjson::ParseResult ok = reader.Parse<JSON_BASE_FLAGS>(stream, handler);
    // A limit hit by the handler also ends the parse with an error; the refusal text tells it
    // apart from broken JSON.
    if (!ok && !handler.refusal.empty())
        throw ChainFormatError("chain refused at offset " + std::to_string(ok.Offset()) + ": " + handler.refusal);
    if (!ok)
        throw ChainFormatError("malformed chain JSON at offset " + std::to_string(ok.Offset()));
    if (need_items && !handler.saw_items)
        throw ChainFormatError("chain answer has no data.items array");
    if (with_puts)
        *with_puts = handler.with_puts;
    // A member of a local object is not moved implicitly, so without std::move the whole chain
    // would be copied.
    return std::move(handler.out);
}

// Begins each cache file and includes its newline. After a change here, parse_chain_cache reports
// files written earlier as bad_magic.
const QByteArray CACHE_MAGIC("KSVCHAIN1\n");

} // namespace

// Takes a full answer; one without data.items throws ChainFormatError, while "items": null gives
// an empty chain.
CompactChain compact_chain(const QByteArray& answer)
{
    return run_sax(answer.constData(), answer.size(), answer.capacity(), false, true);
}

CompactChain compact_chain_items(const QByteArray& items)
{
    // Blank input means an empty chain here, whereas the JSON reader would report an empty
    // document as an error.
    if (items.trimmed().isEmpty())
        return {};
    return run_sax(items.constData(), items.size(), items.capacity(), true, false);
}

// Writes the bare array of roots without the data wrapper, the form chain_from_json and
// ChainCache::get read with items_at_top set.
std::string chain_to_json(const CompactChain& chain)
{
    rapidjson::StringBuffer buffer;
    // Without the NaN flag the writer rejects a non-finite strike price after its key is written,
    // leaving a key with no value.
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteNanAndInfFlag>
        writer(buffer);
    writer.StartArray();
    for (const ChainRoot& root : chain) {
        writer.StartObject();
        writer.Key("expirations");
        writer.StartArray();
        for (const ChainExpiration& exp : root.expirations) {
            writer.StartObject();
            writer.Key("expiration-date");
            if (exp.expiration_date)
                writer.String(exp.expiration_date->data(), rapidjson::SizeType(exp.expiration_date->size()));
            else
                writer.Null();
            writer.Key("strikes");
            writer.StartArray();
            for (const StrikeEntry& strike : exp.strikes) {
                writer.StartObject();
                writer.Key("strike-price");
                if (const auto* d = std::get_if<double>(&strike.strike_price))
                    writer.Double(*d);
                else if (const auto* s = std::get_if<std::string>(&strike.strike_price))
                    writer.String(s->data(), rapidjson::SizeType(s->size()));
                else
                    writer.Null();
                writer.Key("call-streamer-symbol");
                writer.String(strike.call_streamer_symbol.data(),
                              rapidjson::SizeType(strike.call_streamer_symbol.size()));
                // An empty put symbol is left out; reading the strike back gives an empty string
                // again.
                if (!strike.put_streamer_symbol.empty()) {
                    writer.Key("put-streamer-symbol");
                    writer.String(strike.put_streamer_symbol.data(),
                                  rapidjson::SizeType(strike.put_streamer_symbol.size()));
                }
                writer.EndObject();
            }
            writer.EndArray();
            writer.EndObject();
        }
        writer.EndArray();
        // Tells this chain from one cached before put symbols were kept, which
        // a put or double calendar cannot be priced from.
        writer.Key("with-puts");
        writer.Bool(true);
        writer.EndObject();
    }
    writer.EndArray();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Accepts what chain_to_json wrote and does not look at the "with-puts" mark; only ChainCache::get
// asks for it.
CompactChain chain_from_json(const std::string& json)
{
    return run_sax(json.c_str(), qsizetype(json.size()), qsizetype(json.capacity()), true, false);
}

// Level 1 is zlib's fastest setting. An empty result means failure, since even empty input
// deflates to a few bytes.
QByteArray deflate_level1(std::string_view data)
{
    // Passed in as the buffer's capacity and overwritten by compress2 with the bytes really used,
    // hence the resize below.
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  uLong(data.size()), 1)
        != Z_OK)
        return {};
    out.resize(qsizetype(size));
    return out;
}

// Returns the text only if the zlib stream reaches its end, which includes its checksum. Damaged,
// cut-off or oversized data gives nullopt.
std::optional<std::string> inflate_bounded(const QByteArray& blob, qsizetype max_output)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blob.constData()));
    zs.avail_in = uInt(blob.size());
    std::string out;
    out.reserve(size_t(std::min(blob.size() * 8, max_output) + SIMD_SLACK)); // the JSON parser reads with slack
    char chunk[64 * 1024];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        const size_t produced = sizeof chunk - zs.avail_out;
        // Checked before appending, so out never holds more than max_output bytes; exactly
        // max_output is accepted. Z_MEM_ERROR serves only as a local failure mark.
        if (qsizetype(out.size() + produced) > max_output) {
            rc = Z_MEM_ERROR;
            break;
        }
        out.append(chunk, produced);
        if (rc == Z_OK && produced == 0 && zs.avail_in == 0) {
            rc = Z_BUF_ERROR; // input ended before the stream did
            break;
        }
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

// ---------------------------------------------------------------------------

ChainCache::ChainCache(int maximum, SecondsClock wall_clock) : m_max(maximum), m_clock(std::move(wall_clock)) {}

// The caller must hold m_mutex. The hash entry goes last, because the blob size and the list
// position are read through it.
void ChainCache::remove_locked(QHash<QString, Slot>::iterator it)
{
    m_bytes -= it->entry.blob.size();
    m_order.erase(it->order_pos);
    m_entries.erase(it);
}

// The caller must hold m_mutex, set m_dirty if the change needs saving, and trim to m_max
// afterwards.
void ChainCache::store_locked(const QString& symbol, ChainCacheEntry entry)
{
    // Replacing removes the old slot first; otherwise its bytes would be counted twice and its
    // symbol would stay in m_order a second time.
    auto it = m_entries.find(symbol);
    if (it != m_entries.end())
        remove_locked(it);
    // The size must be read before the entry is moved into the slot.
    m_bytes += entry.blob.size();
    m_order.push_back(symbol);
    m_entries.insert(symbol, Slot{std::move(entry), std::prev(m_order.end())});
}

std::optional<CompactChain> ChainCache::get(const QString& symbol, double ttl_seconds)
{
    // A limit of zero or less bypasses the cache without touching the entry or the miss counter.
    if (ttl_seconds <= 0)
        return std::nullopt;
    QByteArray blob;
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_entries.find(symbol);
        if (it == m_entries.end()) {
            ++m_misses;
            return std::nullopt;
        }
        // An entry is stale as soon as its age reaches the limit: with 600 seconds, one fetched at
        // 1000 is served at 1599 and dropped at 1600.
        if (m_clock() - it->entry.fetched_at >= ttl_seconds) {
            remove_locked(it);
            m_dirty = true;
            ++m_misses;
            return std::nullopt;
        }
        // Moves the symbol to the most recently used end. splice keeps the list node, so the
        // stored order_pos stays valid. The dirty flag is left alone, since recency is not
        // exported.
        m_order.splice(m_order.end(), m_order, it->order_pos);
        ++m_hits;
        // This copy keeps the data alive after unlocking, so inflating and parsing need not block
        // other threads even if the entry is replaced meanwhile.
        blob = it->entry.blob;
    }
    try {
        if (const std::optional<std::string> json = inflate_bounded(blob)) {
            bool with_puts = false;
            CompactChain chain =
                run_sax(json->c_str(), qsizetype(json->size()), qsizetype(json->capacity()), true, false, &with_puts);
            // An entry without the mark is treated as a miss for the caller, although it was
            // counted as a hit above.
            if (with_puts)
                return chain;
            // The fetch that follows replaces it.
            log().debug(u"Chain cache: entry for %1 predates put symbols — refetching"_s.arg(symbol));
            return std::nullopt;
        }
    } catch (const std::exception&) {
    }
    log().debug(u"Chain cache: unreadable entry for %1 — refetching"_s.arg(symbol));
    return std::nullopt;
}

void ChainCache::put(const QString& symbol, const CompactChain& chain)
{
    // An empty chain would be written as a bare "[]", with no root to carry the "with-puts" mark,
    // and get() would turn it down.
    if (chain.empty())
        return;
    // Compression happens before locking; 0.0 is a placeholder until the time is set under the
    // lock.
    ChainCacheEntry entry{deflate_level1(chain_to_json(chain)), 0.0};
    QMutexLocker lock(&m_mutex);
    entry.fetched_at = m_clock();
    store_locked(symbol, std::move(entry));
    m_dirty = true;
    // The front of m_order is the least recently used symbol. With m_max at 2, storing A and B,
    // reading A and then storing C evicts B.
    while (int(m_order.size()) > m_max) {
        remove_locked(m_entries.find(m_order.front()));
        ++m_evictions;
    }
}

// Returns how many entries were really removed. A symbol that is unknown or listed twice adds
// nothing extra, and the cache becomes dirty only if something went.
int ChainCache::invalidate(const QStringList& symbols)
{
    QMutexLocker lock(&m_mutex);
    int dropped = 0;
    for (const QString& symbol : symbols) {
        auto it = m_entries.find(symbol);
        if (it != m_entries.end()) {
            remove_locked(it);
            ++dropped;
        }
    }
    if (dropped > 0)
        m_dirty = true;
    return dropped;
}

int ChainCache::clear()
{
    QMutexLocker lock(&m_mutex);
    const int count = int(m_entries.size());
    m_entries.clear();
    m_order.clear();
    m_hits = m_misses = m_evictions = m_bytes = 0;
    // Set even if the cache was already empty, so the next export_entries returns an empty set,
    // not nullopt, and a save can overwrite the old file.
    m_dirty = true;
    // From here on loaded_from_disk() is true even though nothing was read.
    m_loaded = true;
    return count;
}

nlohmann::ordered_json ChainCache::stats() const
{
    QMutexLocker lock(&m_mutex);
    nlohmann::ordered_json out;
    out["entries"] = m_entries.size();
    out["hits"] = m_hits;
    out["misses"] = m_misses;
    out["evictions"] = m_evictions;
    out["bytes"] = m_bytes;
    // Megabytes of compressed data, rounded to one decimal: 1234567 bytes give 12.34567, rounded
    // to 12, shown as 1.2.
    out["mb"] = std::round(double(m_bytes) / 1e6 * 10.0) / 10.0;
    out["max"] = m_max;
    return out;
}

// Merges entries read from disk into the cache. Returns the number now held, not the number added,
// and the number skipped as too old; with a limit of zero or less, all are skipped.
std::pair<int, int> ChainCache::import_entries(const ChainCacheEntries& entries, double ttl_seconds)
{
    const double now = m_clock();
    std::vector<std::pair<QString, ChainCacheEntry>> fresh;
    for (const auto& [symbol, entry] : entries) {
        if (ttl_seconds > 0 && now - entry.fetched_at < ttl_seconds)
            fresh.emplace_back(symbol, entry);
    }
    const int skipped = int(entries.size() - fresh.size());
    // Oldest first, so that the newest land at the back of m_order and are evicted last.
    std::stable_sort(fresh.begin(), fresh.end(),
                     [](const auto& a, const auto& b) { return a.second.fetched_at < b.second.fetched_at; });

    QMutexLocker lock(&m_mutex);
    const bool was_dirty = m_dirty;
    // Keeps only the newest m_max: 120 fresh entries with m_max at 100 start at index 20.
    const size_t first = fresh.size() > size_t(m_max) ? fresh.size() - size_t(m_max) : 0;
    for (size_t i = first; i < fresh.size(); ++i) {
        auto& [symbol, entry] = fresh[i];
        auto it = m_entries.find(symbol);
        // An entry already held wins if it is as new or newer, so a late import cannot undo a
        // fetch made in the meantime.
        if (it != m_entries.end() && it->entry.fetched_at >= entry.fetched_at)
            continue;
        store_locked(symbol, std::move(entry));
    }
    while (int(m_order.size()) > m_max) {
        remove_locked(m_entries.find(m_order.front()));
        ++m_evictions;
    }
    // What came from the file needs no saving, so an import does not make the cache dirty; changes
    // pending from before stay pending.
    m_dirty = was_dirty;
    m_loaded = true;
    return {int(m_entries.size()), skipped};
}

// Returns a snapshot, or nullopt if nothing changed since the last one. The flag drops when the
// snapshot is taken, so a later put marks the cache dirty again even while this one is being
// written.
std::optional<ChainCacheEntries> ChainCache::export_entries()
{
    QMutexLocker lock(&m_mutex);
    if (!m_dirty)
        return std::nullopt;
    m_dirty = false;
    ChainCacheEntries out;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it)
        out.emplace(it.key(), it->entry);
    return out;
}

bool ChainCache::loaded_from_disk() const
{
    QMutexLocker lock(&m_mutex);
    return m_loaded;
}

bool ChainCache::dirty() const
{
    QMutexLocker lock(&m_mutex);
    return m_dirty;
}

// ---------------------------------------------------------------------------

QString chain_cache_path()
{
    return CONFIG_DIR() + u"/chain_cache.bin"_s;
}

// Layout: magic, index length in decimal, newline, JSON index, then the blobs back to back. For
// one symbol ABC fetched at 1.5 with a 5-byte blob, the index is 32 characters long and the length
// line reads 32.
QByteArray serialize_chain_cache(const ChainCacheEntries& entries)
{
    QByteArray index("[");
    bool first = true;
    for (const auto& [symbol, entry] : entries) {
        if (!first)
            index += ", ";
        first = false;
        // The last argument escapes non-ASCII characters, so the index is plain ASCII.
        const std::string s = nlohmann::json(symbol.toStdString()).dump(-1, ' ', true);
        const std::string t = nlohmann::json(entry.fetched_at).dump();
        index += "{\"s\": " + QByteArray::fromStdString(s) + ", \"t\": " + QByteArray::fromStdString(t)
            + ", \"n\": " + QByteArray::number(entry.blob.size()) + '}';
    }
    index += ']';
    QByteArray out = CACHE_MAGIC + QByteArray::number(index.size()) + '\n' + index;
    // Must run in the same order as the index loop: a blob's position is not stored and follows
    // only from the sizes before it.
    for (const auto& [symbol, entry] : entries)
        out += entry.blob;
    return out;
}

// Three outcomes: foreign bytes set bad_magic, a damaged header or index throws, and missing blob
// bytes keep the entries that are complete.
ChainCacheParse parse_chain_cache(const QByteArray& bytes)
{
    ChainCacheParse result;
    if (bytes.size() < CACHE_MAGIC.size() || !bytes.startsWith(CACHE_MAGIC)) {
        result.bad_magic = true;
        return result;
    }
    qsizetype pos = CACHE_MAGIC.size();
    const qsizetype eol = bytes.indexOf('\n', pos);
    if (eol < 0)
        throw std::runtime_error("no header length line");
    const QByteArray length_text = bytes.mid(pos, eol - pos).trimmed();
    // Digits only, so a sign is rejected and the length cannot be negative; toLongLong then clears
    // ok if the number overflows.
    bool ok = !length_text.isEmpty();
    for (char c : length_text)
        ok = ok && c >= '0' && c <= '9';
    const qint64 header_len = ok ? length_text.toLongLong(&ok) : 0;
    if (!ok)
        throw std::runtime_error("bad header length line");
    pos = eol + 1;
    // Never trust a length beyond the bytes that are really there.
    if (header_len > bytes.size() - pos)
        throw std::runtime_error("index shorter than its stated length");
    rapidjson::Document index;
    QString index_error;
    if (!parse_json(std::string_view(bytes.constData() + pos, size_t(header_len)), index, &index_error))
        throw std::runtime_error("bad index: " + index_error.toStdString());
    pos += header_len;
    if (!index.IsArray())
        throw std::runtime_error("index is not a JSON array");
    struct Record {
        QString symbol;
        double t;
        qint64 n;
    };
    std::vector<Record> records;
    records.reserve(index.Size());
    for (rapidjson::SizeType i = 0; i < index.Size(); ++i) {
        const rapidjson::Value& rec = index[i];
        const auto field = [&rec](const char* name) -> const rapidjson::Value* {
            if (!rec.IsObject())
                return nullptr;
            const auto it = rec.FindMember(name);
            return it == rec.MemberEnd() ? nullptr : &it->value;
        };
        const rapidjson::Value* s = field("s");
        const rapidjson::Value* t = field("t");
        const rapidjson::Value* n = field("n");
        // One bad record fails the whole file, because without its size the blobs after it cannot
        // be located. n must be a JSON integer; 5.0 is refused.
        if (!s || !s->IsString() || !t || !t->IsNumber() || !n || !n->IsInt64() || n->GetInt64() < 0)
            throw std::runtime_error("index record " + std::to_string(i) + " lacks s, t or n");
        // A time that is not finite would be saved as null and make the next read fail
        // whole; it counts as fetched at the epoch instead, so the entry is stale.
        const double fetched_at = std::isfinite(t->GetDouble()) ? t->GetDouble() : 0.0;
        records.push_back(
            {QString::fromUtf8(s->GetString(), qsizetype(s->GetStringLength())), fetched_at, n->GetInt64()});
    }
    int count = 0;
    for (const Record& rec : records) {
        // Comparing with the bytes left avoids adding a huge n to pos, which could overflow. Sizes
        // 10, 20 and 30 with 35 bytes left keep two entries and set truncated_after to 2.
        if (rec.n > bytes.size() - pos) {
            result.truncated_after = count;
            break;
        }
        result.entries[rec.symbol] = ChainCacheEntry{bytes.mid(pos, qsizetype(rec.n)), rec.t};
        pos += qsizetype(rec.n);
        ++count;
    }
    return result;
}

// An unreadable, oversized or damaged file is logged and gives an empty result, so the caller
// starts with an empty cache.
ChainCacheEntries load_chain_cache()
{
    const QString path = chain_cache_path();
    if (!QFileInfo::exists(path))
        return {};
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(file.errorString().toStdString());
        // The extra byte reveals a file above the limit without reading all of it.
        const QByteArray bytes = file.read(CHAIN_CACHE_FILE_MAX_BYTES + 1);
        if (file.error() != QFileDevice::NoError)
            throw std::runtime_error(file.errorString().toStdString());
        if (bytes.size() > CHAIN_CACHE_FILE_MAX_BYTES)
            throw std::runtime_error("file is larger than " + std::to_string(CHAIN_CACHE_FILE_MAX_BYTES >> 20) + " MB");
        ChainCacheParse parsed = parse_chain_cache(bytes);
        if (parsed.bad_magic) {
            log().warning(u"Chain cache file has an unrecognised format — ignoring"_s);
            return {};
        }
        if (parsed.truncated_after)
            log().warning(u"Chain cache truncated after %1 entries"_s.arg(*parsed.truncated_after));
        return std::move(parsed.entries);
    } catch (const std::exception& e) {
        log().warning(u"Could not read chain cache: %1"_s.arg(QString::fromUtf8(e.what())));
        return {};
    }
}

void save_chain_cache(const ChainCacheEntries& entries)
{
    // Static, so it is shared by all callers in the process. It is held from serialising through
    // writing, so saves do not overlap.
    static QMutex writer_mutex; // one writer at a time
    QMutexLocker lock(&writer_mutex);
    const QString path = chain_cache_path();
    try {
        const QByteArray bytes = serialize_chain_cache(entries);
        qint64 blob_bytes = 0;
        for (const auto& [symbol, entry] : entries)
            blob_bytes += entry.blob.size();
        QString error;
        // A failure is turned into an exception only to reach the handler below, which logs it;
        // the caller is not told.
        if (!write_file_atomically(path, bytes, &error))
            throw std::runtime_error(error.toStdString());
        log().info(u"Chain cache saved: %1 chains, %2 MB → %3"_s.arg(entries.size())
                       .arg(double(blob_bytes) / 1e6, 0, 'f', 1)
                       .arg(QFileInfo(path).absoluteFilePath()));
    } catch (const std::exception& e) {
        log().warning(u"Could not save chain cache: %1"_s.arg(QString::fromUtf8(e.what())));
    }
}

// Removes only the file; entries held by a ChainCache stay until its clear() is called.
void clear_chain_cache()
{
    const QString path = chain_cache_path();
    QFile file(path);
    // A file that does not exist is already the wanted state and is not logged.
    if (!file.exists())
        return;
    if (file.remove())
        log().info(u"Cleared chain cache: %1"_s.arg(path));
    else
        log().warning(u"Could not clear chain cache: %1"_s.arg(file.errorString()));
}

} // namespace kestrive
