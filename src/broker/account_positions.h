#pragma once
// The broker's answers about the customer's accounts and their positions,
// read into values. Pure parsers over bytes; the requests are TastytradeAPI's.

#include "core/account_import.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace kestrive {

struct BrokerAccount {
    QString number;
    QString nickname;
    QString authority; // "authority-level": "owner", "trade-only", …
};

// Largest number of items read from one answer: far above any real account.
inline constexpr size_t ACCOUNT_ITEMS_MAX = 10000;

// GET /customers/me/accounts: `data.items[]`, each `{"account": {"account-number": …,
// "nickname": …}, "authority-level": …}`; items without an account number are
// skipped. Throws std::runtime_error when the body is not that shape.
std::vector<BrokerAccount> parse_accounts_answer(const QByteArray& body);

// GET /accounts/{n}/positions: `data.items[]`; only "Equity Option" items with
// a direction of "Long" or "Short" and a quantity (number or numeric text)
// become legs of `account_number`. Throws std::runtime_error as above.
std::vector<AccountLeg> parse_positions_answer(const QByteArray& body, const QString& account_number);

} // namespace kestrive
