/*
 * Narrows the shared stream's updates to one table's symbols and reports the rows to repaint in
 * batches. start() keeps the symbol-to-rows map and registers it with the stream; later updates
 * mark rows in m_dirty, and a timer hands the collected set out as rowsDirty. The signal carries
 * no prices: receivers read them through quote(). Status, connection and failure signals pass only
 * while the controller is active, which stop() ends.
 */
#include "stream/live.h"

#include "base/applog.h"
#include "base/thread_affinity.h"

namespace kestrive {

using namespace Qt::StringLiterals;

LiveFeedController::LiveFeedController(QuoteStream* stream, const QString& name, int flush_ms, QObject* parent)
    : QObject(parent), m_stream(stream), m_name(name)
{
    // The timer runs only after a change: with 250 ms, updates at 0, 100 and 240 ms leave together
    // at about 250, and an idle table causes no wake-ups.
    m_flush.setSingleShot(true);
    m_flush.setInterval(flush_ms);
    // A coarse timer may fire 5 % late; that slack lands on every row's
    // tick-to-paint delay, whose budget is the flush interval plus the paint.
    m_flush.setTimerType(Qt::PreciseTimer);
    connect(&m_flush, &QTimer::timeout, this, [this] { _emit_dirty(); });
    if (!stream)
        return;
    // Needs no check of m_active: stop() empties the map, so no later update finds a row.
    connect(stream, &QuoteStream::quotesUpdated, this, [this](const QuoteMap& updates) { _on_quotes(updates); });
    connect(stream, &QuoteStream::statusChanged, this, [this](const QString& text) {
        if (m_active)
            Q_EMIT statusChanged(text);
    });
    connect(stream, &QuoteStream::connected, this, [this] {
        if (m_active)
            Q_EMIT connected();
    });
    connect(stream, &QuoteStream::failed, this, [this](const QString& message) {
        if (!m_active)
            return;
        log().error(m_name % u" live stream: "_s % message);
        Q_EMIT failed(message);
    });
}

void LiveFeedController::start(const SymbolRowMap& symbol_map, const QSet<QString>& equity_symbols,
                               const QSet<QString>& summary_symbols)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    m_symbol_map = symbol_map;
    m_equity_symbols = equity_symbols;
    m_summary_symbols = summary_symbols;
    if (m_symbol_map.isEmpty())
        return;
    m_active = true;
    if (!m_stream)
        return;
    _register();
    // Symbols another table already streams bring no update until they move: their last quotes count now.
    QuoteMap held;
    for (auto it = m_symbol_map.cbegin(); it != m_symbol_map.cend(); ++it) {
        // The empty Quote is a placeholder, as _on_quotes() reads only the keys. While the stream
        // is stale has_quote() is false, and no row is marked.
        if (has_quote(it.key()))
            held.insert(it.key(), Quote{});
    }
    if (!held.isEmpty())
        _on_quotes(held);
}

void LiveFeedController::set_summary_symbols(const QSet<QString>& summary_symbols)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    if (summary_symbols == m_summary_symbols)
        return;
    m_summary_symbols = summary_symbols;
    if (!m_active || !m_stream)
        return;
    _register();
    // Open interest already in the store (another consumer's) arrives with no event of its own.
    QuoteMap held;
    for (const QString& s : m_summary_symbols) {
        // Asks the stream directly instead of quote(), so the rows are marked even while the
        // stream is stale.
        if (m_stream->quote(s).open_interest)
            held.insert(s, Quote{});
    }
    if (!held.isEmpty())
        _on_quotes(held);
}

void LiveFeedController::_register()
{
    // All three sets go out each time because set_consumer() replaces whatever is held under this
    // name.
    m_stream->set_consumer(m_name, m_symbol_map.keys(), QStringList(m_equity_symbols.cbegin(), m_equity_symbols.cend()),
                           QStringList(m_summary_symbols.cbegin(), m_summary_symbols.cend()));
}

void LiveFeedController::stop()
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    // Cleared before the release below, which may recycle the connection and emit a status at
    // once; an inactive controller does not pass that on.
    m_active = false;
    m_symbol_map.clear();
    m_summary_symbols.clear();
    m_dirty.clear();
    m_flush.stop();
    if (m_stream)
        m_stream->release_consumer(m_name);
    Q_EMIT statusChanged(QStringLiteral("No live connection"));
}

Quote LiveFeedController::quote(const QString& symbol) const
{
    // A silent feed's last prices are frozen, not live: no P/L or alert is computed from them.
    return m_stream && !m_stream->is_stale() ? m_stream->quote(symbol) : Quote{};
}

bool LiveFeedController::has_quote(const QString& symbol, const QString& field) const
{
    const Quote q = quote(symbol);
    if (field.isEmpty())
        return !q.provided.empty();
    return q.has(field.toStdString());
}

bool LiveFeedController::is_connected() const
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    return m_active && m_stream && m_stream->is_ready();
}

void LiveFeedController::_on_quotes(const QuoteMap& updates)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    bool any = false;
    for (auto it = updates.cbegin(); it != updates.cend(); ++it) {
        const auto rows = m_symbol_map.constFind(it.key());
        if (rows == m_symbol_map.cend())
            continue;
        // Being a set, m_dirty holds a row once even when two symbols feed it or one symbol
        // updates twice.
        m_dirty.unite(*rows);
        any = true;
    }
    // A running timer is left alone; restarting it on each update would let a steady flow put off
    // the flush for ever.
    if (any && !m_flush.isActive())
        m_flush.start();
}

void LiveFeedController::_emit_dirty()
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    RowKeys rows;
    // Emptied before the signal goes out, so rows marked while receivers run belong to the next
    // flush.
    rows.swap(m_dirty);
    if (!rows.isEmpty())
        Q_EMIT rowsDirty(rows);
}

} // namespace kestrive
