#pragma once
// One way to write a scan row in a test: every figure zero and no earnings
// date ("N/A") unless named, so a test shows only what it relies on.
//
//     const ScanResult r = test::scan_result(u"AAPL"_s).price(100).front(3.0, 3.2).fwd_factor(0.25);

#include "core/data_models.h"
#include "core/pricing.h"

#include <optional>
#include <string_view>

namespace kestrive::test {

class ScanResultBuilder {
public:
    explicit ScanResultBuilder(const QString& ticker)
    {
        m_row.ticker = ticker;
        m_row.earnings = QStringLiteral("N/A");
    }

    ScanResultBuilder& price(double v) { return set(m_row.price, v); }
    ScanResultBuilder& market_cap(std::optional<double> v) { return set(m_row.market_cap, v); }
    ScanResultBuilder& strike(double v) { return set(m_row.strike, v); }
    ScanResultBuilder& dtes(int front, int back)
    {
        m_row.front_dte = front;
        return set(m_row.back_dte, back);
    }
    ScanResultBuilder& front(double bid, double ask)
    {
        m_row.f_bid = bid;
        return set(m_row.f_ask, ask);
    }
    ScanResultBuilder& back(double bid, double ask)
    {
        m_row.b_bid = bid;
        return set(m_row.b_ask, ask);
    }
    ScanResultBuilder& ivs(double front, double back, double fwd)
    {
        m_row.front_iv = front;
        m_row.back_iv = back;
        return set(m_row.fwd_iv, fwd);
    }
    ScanResultBuilder& fwd_factor(double v) { return set(m_row.fwd_factor, v); }
    ScanResultBuilder& debit(double v) { return set(m_row.debit, v); }
    ScanResultBuilder& earnings(const QString& v) { return set(m_row.earnings, v); }
    ScanResultBuilder& symbols(const QString& front, const QString& back)
    {
        m_row.front_sym = front;
        return set(m_row.back_sym, back);
    }
    ScanResultBuilder& expiries(const QString& front, const QString& back)
    {
        m_row.front_expiry = front;
        return set(m_row.back_expiry, back);
    }
    // The IVs, forward figures and debit the product's own solver gives for
    // the row's price, strike, DTEs and quotes.
    ScanResultBuilder& solved(std::string_view iv_method)
    {
        const auto ivs = solve_calendar(m_row.price, m_row.strike, m_row.front_dte, m_row.back_dte, m_row.f_bid,
                                        m_row.f_ask, m_row.b_bid, m_row.b_ask, iv_method);
        if (ivs) {
            m_row.front_iv = ivs->front_iv;
            m_row.back_iv = ivs->back_iv;
            m_row.fwd_iv = ivs->fwd_iv;
            m_row.fwd_factor = ivs->fwd_factor;
            m_row.debit = ivs->debit;
        }
        return *this;
    }

    ScanResult build() const { return m_row; }
    operator ScanResult() const { return m_row; } // NOLINT(google-explicit-constructor): reads as a value

private:
    template <typename T, typename V>
    ScanResultBuilder& set(T& field, V&& value)
    {
        field = std::forward<V>(value);
        return *this;
    }

    ScanResult m_row;
};

inline ScanResultBuilder scan_result(const QString& ticker)
{
    return ScanResultBuilder(ticker);
}

} // namespace kestrive::test
