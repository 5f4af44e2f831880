#pragma once

#include "stream/quote_stream.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

namespace kestrive {

inline constexpr int FLUSH_MS = 250;

// Opaque row identity chosen by the table (a source row index as text, a position id).
using RowKey = QString;
using RowKeys = QSet<RowKey>;
// Streamer symbol -> the rows it feeds.
using SymbolRowMap = QHash<QString, RowKeys>;

// One live table's view of the shared stream: registers the table's symbols
// as a named consumer and turns bursts of quote updates into at most one
// rowsDirty per flush interval. GUI thread only.
class LiveFeedController : public QObject {
    Q_OBJECT
public:
    LiveFeedController(QuoteStream* stream, const QString& name = QStringLiteral("live"), int flush_ms = FLUSH_MS,
                       QObject* parent = nullptr);

    // `summary_symbols`: those of the map whose open interest the table wants.
    void start(const SymbolRowMap& symbol_map, const QSet<QString>& equity_symbols = {},
               const QSet<QString>& summary_symbols = {});
    // Changes which symbols stream their open interest, while active.
    void set_summary_symbols(const QSet<QString>& summary_symbols);
    const QSet<QString>& summary_symbols() const { return m_summary_symbols; }
    void stop();

    // Nothing while the stream is stale.
    Quote quote(const QString& symbol) const;
    // With a field ("bid", "ask", "last"): whether it was ever supplied; without: any.
    bool has_quote(const QString& symbol, const QString& field = {}) const;
    bool is_connected() const;
    bool is_active() const { return m_active; }
    const QString& name() const { return m_name; }

Q_SIGNALS:
    void rowsDirty(const kestrive::RowKeys& rows);
    void statusChanged(const QString& text);
    void connected();
    void failed(const QString& message);

private:
    void _on_quotes(const QuoteMap& updates);
    void _emit_dirty();
    void _register();

    QPointer<QuoteStream> m_stream;
    QString m_name;
    SymbolRowMap m_symbol_map;
    QSet<QString> m_equity_symbols;
    QSet<QString> m_summary_symbols;
    RowKeys m_dirty;
    bool m_active = false;
    QTimer m_flush;
};

} // namespace kestrive

Q_DECLARE_METATYPE(kestrive::RowKeys)
