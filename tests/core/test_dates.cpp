/*
 * Checks that parse_iso_date takes a whole year-month-day text and nothing around it, from a
 * QString or a JSON value, and returns an empty optional for input it refuses.
 */
#include "core/dates.h"

#include <gtest/gtest.h>

using namespace kestrive;
using nlohmann::ordered_json;

TEST(ParseIsoDate, AcceptsOnlyWholeYearMonthDayTexts)
{
    // An invalid QDate() marks a text that must be refused. One-digit months and days pass, as in
    // 2024-3-5, but a three-digit month does not.
    const std::pair<const char*, QDate> cases[] = {
        {"2024-02-29", QDate(2024, 2, 29)},
        {"2024-3-5", QDate(2024, 3, 5)},
        {"2023-02-29", QDate()},
        {"2024-02-30", QDate()},
        {"20240215", QDate()},
        {"", QDate()},
        {"2024-02-15T00:00", QDate()},
        {" 2024-02-15", QDate()},
        {"2024-02-15\n", QDate()},
        {"2024-02-15\r\n", QDate()},
        {"\n2024-02-15", QDate()},
        {"2024-02-15 ", QDate()},
        {"24-02-15", QDate()},
        {"2024-13-01", QDate()},
        {"2024-001-01", QDate()},
    };
    for (const auto& [text, expected] : cases) {
        const auto got = parse_iso_date(QString::fromLatin1(text));
        EXPECT_EQ(got.has_value(), expected.isValid()) << text;
        if (got && expected.isValid()) {
            EXPECT_EQ(*got, expected) << text;
        }
    }
    EXPECT_EQ(parse_iso_date(ordered_json("2024-01-19")), QDate(2024, 1, 19));
    EXPECT_FALSE(parse_iso_date(ordered_json("2024-01-19\n")));
    EXPECT_FALSE(parse_iso_date(ordered_json(nullptr)));
    // A JSON number is refused even when its digits spell a date.
    EXPECT_FALSE(parse_iso_date(ordered_json(20240119)));
}
