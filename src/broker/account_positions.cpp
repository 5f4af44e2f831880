/*
 * Fetches a customer's accounts and option positions from the broker and turns the JSON answers
 * into BrokerAccount and AccountLeg values. Each public TastytradeAPI call here builds a URL, has
 * get_paced fetch the body with retries, and hands that body to a parser that walks data.items. An
 * answer of the wrong overall shape throws, while a single unusable item is skipped. Parse
 * failures and exhausted attempts reach the caller as std::runtime_error, prefixed with the
 * request's name.
 */
#include "broker/account_positions.h"

#include "base/applog.h"
#include "base/json_read.h"
#include "broker/answer_json.h"
#include "broker/tastytrade_api.h"

#include <rapidjson/document.h>

#include <cmath>
#include <stdexcept>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// The `data.items` array of a list answer.
const rapidjson::Value& answer_items(const QByteArray& body, rapidjson::Document& doc)
{
    // The returned reference points into doc, so the caller's doc must outlive every use of the
    // items.
    const rapidjson::Value& data = answer_data(body, doc);
    const auto items = data.FindMember("items");
    if (items == data.MemberEnd() || !items->value.IsArray())
        throw std::runtime_error("the answer has no items list");
    // Exactly ACCOUNT_ITEMS_MAX items still pass. One more throws rather than being cut off, so a
    // caller cannot mistake part of a list for the whole.
    if (items->value.Size() > ACCOUNT_ITEMS_MAX)
        throw std::runtime_error("the answer lists too many items");
    return items->value;
}

QString text_member(const rapidjson::Value& object, const char* name)
{
    // An absent member and one that is not a string both give a null QString, which compares as
    // empty.
    const auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsString()
        ? QString::fromUtf8(it->value.GetString(), qsizetype(it->value.GetStringLength()))
        : QString();
}

// The broker sends decimals as text ("2", "5.25") and sometimes as numbers.
std::optional<double> number_member(const rapidjson::Value& object, const char* name)
{
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd())
        return std::nullopt;
    // Starting from NAN lets a value that is neither number nor text, such as null or true, reach
    // the finite check and come back as nullopt.
    double value = NAN;
    if (it->value.IsNumber()) {
        value = it->value.GetDouble();
    } else if (it->value.IsString()) {
        bool ok = false;
        value =
            QString::fromUtf8(it->value.GetString(), qsizetype(it->value.GetStringLength())).trimmed().toDouble(&ok);
        if (!ok)
            return std::nullopt;
    }
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace

std::vector<BrokerAccount> parse_accounts_answer(const QByteArray& body)
{
    rapidjson::Document doc;
    std::vector<BrokerAccount> out;
    for (const rapidjson::Value& item : answer_items(body, doc).GetArray()) {
        if (!item.IsObject())
            continue;
        const auto account = item.FindMember("account");
        if (account == item.MemberEnd() || !account->value.IsObject())
            continue;
        BrokerAccount a;
        // Trimming comes before the test, so a number made of blanks counts as missing.
        a.number = text_member(account->value, "account-number").trimmed();
        if (a.number.isEmpty())
            continue;
        a.nickname = text_member(account->value, "nickname");
        a.authority = text_member(item, "authority-level");
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<AccountLeg> parse_positions_answer(const QByteArray& body, const QString& account_number)
{
    rapidjson::Document doc;
    std::vector<AccountLeg> out;
    for (const rapidjson::Value& item : answer_items(body, doc).GetArray()) {
        if (!item.IsObject() || text_member(item, "instrument-type") != u"Equity Option"_s)
            continue;
        const QString direction = text_member(item, "quantity-direction");
        const std::optional<double> quantity = number_member(item, "quantity");
        if ((direction != u"Long"_s && direction != u"Short"_s) || !quantity)
            continue;
        AccountLeg leg;
        leg.account_number = account_number;
        leg.symbol = text_member(item, "symbol");
        leg.underlying = text_member(item, "underlying-symbol").trimmed();
        // The side is carried by is_short alone: "2" and "-2" with "Short" both give quantity 2
        // and is_short true.
        leg.quantity = std::abs(*quantity);
        leg.is_short = direction == u"Short"_s;
        // Unlike a missing quantity, an unreadable price or multiplier does not drop the leg; 0.0
        // and 100.0 stand in.
        leg.average_open_price = number_member(item, "average-open-price").value_or(0.0);
        leg.multiplier = number_member(item, "multiplier").value_or(100.0);
        out.push_back(std::move(leg));
    }
    return out;
}

QByteArray TastytradeAPI::get_paced(const QString& url, const QString& what, double timeout, int retries)
{
    // The token is ensured once, before the loop, not per attempt.
    ensure_access_token();
    QString last_error;
    for (int attempt = 0; attempt < retries; ++attempt) {
        m_rate.acquire();
        try {
            const HttpResponse response = m_http.get(url, timeout);
            if (response.status == 200) {
                m_rate.succeeded();
                return response.body;
            }
            // A 429 uses up an attempt but skips the backoff below; pacing is left to m_rate,
            // whose acquire() runs before the next request.
            if (response.status == 429) {
                m_rate.throttled(std::nullopt);
                log().debug(u"%1: rate limited (attempt %2)"_s.arg(what).arg(attempt + 1));
                last_error = u"HTTP 429"_s;
                continue;
            }
            last_error =
                u"HTTP %1 — %2"_s.arg(response.status).arg(describe_error_answer(response, {m_http.bearer_token()}));
            log().debug(u"%1: %2 (attempt %3)"_s.arg(what, last_error).arg(attempt + 1));
            // Remaining statuses below 500, such as 404, end the loop at once; 5xx answers go on
            // to the backoff.
            if (response.status < 500)
                break;
        } catch (const HttpTransportError& e) {
            last_error = QString::fromUtf8(e.what());
            log().debug(u"%1 error (attempt %2): %3"_s.arg(what).arg(attempt + 1).arg(last_error));
        }
        // No sleep follows the last attempt: with retries at 3, only attempts 0 and 1 can sleep.
        if (attempt + 1 < retries)
            m_options.sleep(retry_backoff_seconds(attempt));
    }
    throw std::runtime_error(QString(what + u": "_s + last_error).toStdString());
}

std::vector<BrokerAccount> TastytradeAPI::get_accounts(double timeout, int retries)
{
    const QByteArray body = get_paced(m_base_url + u"/customers/me/accounts"_s, u"Accounts"_s, timeout, retries);
    // Only the parser is inside the try, because get_paced already prefixes its own errors and
    // would otherwise be prefixed twice.
    try {
        return parse_accounts_answer(body);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Accounts: ") + e.what());
    }
}

std::vector<AccountLeg> TastytradeAPI::get_account_positions(const QString& account_number, double timeout, int retries)
{
    const QString what = u"Positions of "_s + account_number;
    // Only the URL takes the encoded account number; the legs and the error text carry it as
    // given.
    const QByteArray body = get_paced(m_base_url + u"/accounts/"_s + percent_encode(account_number) + u"/positions"_s,
                                      what, timeout, retries);
    try {
        return parse_positions_answer(body, account_number);
    } catch (const std::exception& e) {
        throw std::runtime_error(what.toStdString() + ": " + e.what());
    }
}

} // namespace kestrive
