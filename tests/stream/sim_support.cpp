/*
 * Picks option symbols for the socket tests by walking each ticker's nested chain in the simulated
 * market and telling calls with a bid from those marked illiquid.
 */
#include "sim_support.h"

namespace kestrive::test {

namespace {

void collect_calls(const nlohmann::ordered_json& node, QStringList& out)
{
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            // A key holding anything but a string is searched further.
            if (it.key() == "call-streamer-symbol" && it->is_string())
                out << QString::fromStdString(it->get<std::string>());
            else
                collect_calls(*it, out);
        }
    } else if (node.is_array()) {
        for (const auto& child : node)
            collect_calls(child, out);
    }
}

} // namespace

QStringList SimTest::liquid_options(int count, bool liquid)
{
    QStringList out;
    for (const QString& ticker : m_sim.market().tickers()) {
        QStringList calls;
        collect_calls(m_sim.market().nested_chain(ticker), calls);
        for (const QString& s : calls) {
            const auto q = m_sim.market().quote(s);
            const bool has_bid = q && q->bid > 0.0;
            if (liquid ? (has_bid && !m_sim.market().is_illiquid(s)) : m_sim.market().is_illiquid(s))
                out << s;
            if (out.size() >= count)
                return out;
        }
    }
    // Fewer than count when the chains run out, so callers that need an exact number check the
    // size.
    return out;
}

} // namespace kestrive::test
