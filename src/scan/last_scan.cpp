/*
 * Turns a finished scan into one line of JSON and back, and keeps it in a file under the config
 * directory. Saving runs each row through scan_result_to_json, wraps the rows with a version and a
 * scan time, and writes the bytes atomically. Loading goes the other way: size, then the wrapper,
 * then row by row. The field readers throw ScanRowFormatError, which parse_last_scan catches
 * around each row, so a bad row is dropped alone while a bad wrapper refuses the whole file.
 * Writer and reader share no key table, so a key changed in one must be changed in the other.
 */
#include "scan/last_scan.h"

#include "base/applog.h"
#include "base/config.h"
#include "base/json_read.h"
#include "core/market_clock.h"

#include <QFileInfo>
#include <QLocale>

#include <cstdint>
#include <limits>

namespace kestrive {

using namespace Qt::StringLiterals;
using nlohmann::ordered_json;

namespace {

// Being noreturn, it lets the readers below use a value straight after their check without an else
// branch. The text reads like "scan row field 'strike' is missing".
[[noreturn]] void bad_field(const char* key, const char* why)
{
    throw ScanRowFormatError(std::string("scan row field '") + key + "' " + why);
}

// The reference points into `row`, which must outlive it. A null value counts as present here; the
// caller's type check decides whether to refuse it.
const ordered_json& field(const ordered_json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end())
        bad_field(key, "is missing");
    return *it;
}

QString text_field(const ordered_json& row, const char* key)
{
    const ordered_json& v = field(row, key);
    if (!v.is_string())
        bad_field(key, "is not text");
    return QString::fromStdString(v.get_ref<const std::string&>());
}

// Whole numbers pass too, so 5 reads as 5.0. Neither range nor finiteness is checked.
double number_field(const ordered_json& row, const char* key)
{
    const ordered_json& v = field(row, key);
    if (!v.is_number())
        bad_field(key, "is not a number");
    return v.get<double>();
}

int int_field(const ordered_json& row, const char* key)
{
    const ordered_json& v = field(row, key);
    // The range is tested on the 64-bit value, before the cast: 2147483648 is refused instead of
    // wrapping. A number written as 30.0 is held as floating point and is refused as well.
    if (!v.is_number_integer() || v.get<std::int64_t>() < std::numeric_limits<int>::min()
        || v.get<std::int64_t>() > std::numeric_limits<int>::max())
        bad_field(key, "is not a whole number in range");
    return int(v.get<std::int64_t>());
}

// Absent or null: not known.
std::optional<qint64> optional_count_field(const ordered_json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return std::nullopt;
    // Zero is a known count and is kept, distinct from the empty result for an unknown one.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0)
        bad_field(key, "is not a whole number of contracts");
    return qint64(it->get<std::int64_t>());
}

ordered_json side_to_json(const std::optional<CalendarSide>& side)
{
    if (!side)
        return nullptr;
    ordered_json d = ordered_json::object();
    d["strike"] = side->strike;
    d["put"] = side->put;
    d["front_sym"] = side->front_sym.toStdString();
    d["back_sym"] = side->back_sym.toStdString();
    d["f_bid"] = side->f_bid;
    d["f_ask"] = side->f_ask;
    d["b_bid"] = side->b_bid;
    d["b_ask"] = side->b_ask;
    d["front_iv"] = side->front_iv;
    d["back_iv"] = side->back_iv;
    d["debit"] = side->debit;
    return d;
}

// Absent or null: none (every row but a double's, and rows from before doubles).
std::optional<CalendarSide> side_field(const ordered_json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return std::nullopt;
    // A side is all or nothing: once the object is there, each key read below is required, and a
    // bad one throws out the whole row, not just the side.
    if (!it->is_object())
        bad_field(key, "is not an object");
    const ordered_json& d = *it;
    CalendarSide side;
    side.strike = number_field(d, "strike");
    const ordered_json& put = field(d, "put");
    if (!put.is_boolean())
        bad_field("put", "is not true or false");
    side.put = put.get<bool>();
    side.front_sym = text_field(d, "front_sym");
    side.back_sym = text_field(d, "back_sym");
    side.f_bid = number_field(d, "f_bid");
    side.f_ask = number_field(d, "f_ask");
    side.b_bid = number_field(d, "b_bid");
    side.b_ask = number_field(d, "b_ask");
    side.front_iv = number_field(d, "front_iv");
    side.back_iv = number_field(d, "back_iv");
    side.debit = number_field(d, "debit");
    return side;
}

} // namespace

ordered_json scan_result_to_json(const ScanResult& r)
{
    ordered_json d = ordered_json::object();
    d["ticker"] = r.ticker.toStdString();
    d["price"] = r.price;
    // Both arms are wrapped because a number and nullptr have no common type for the conditional.
    // Unknown is written as null, so the key is present in each row.
    d["market_cap"] = r.market_cap ? ordered_json(*r.market_cap) : ordered_json(nullptr);
    d["strike"] = r.strike;
    d["front_dte"] = r.front_dte;
    d["back_dte"] = r.back_dte;
    d["f_bid"] = r.f_bid;
    d["f_ask"] = r.f_ask;
    d["b_bid"] = r.b_bid;
    d["b_ask"] = r.b_ask;
    d["front_iv"] = r.front_iv;
    d["back_iv"] = r.back_iv;
    d["fwd_iv"] = r.fwd_iv;
    d["fwd_factor"] = r.fwd_factor;
    d["debit"] = r.debit;
    d["earnings"] = r.earnings.toStdString();
    d["front_sym"] = r.front_sym.toStdString();
    d["back_sym"] = r.back_sym.toStdString();
    d["front_expiry"] = r.front_expiry.toStdString();
    d["back_expiry"] = r.back_expiry.toStdString();
    d["ex_div"] = r.ex_div.toStdString();
    d["front_oi"] = r.front_oi ? ordered_json(*r.front_oi) : ordered_json(nullptr);
    d["back_oi"] = r.back_oi ? ordered_json(*r.back_oi) : ordered_json(nullptr);
    // Read back by position: front first, then back.
    d["pair"] = ordered_json::array({r.pair.front, r.pair.back});
    d["structure"] = structure_key(r.structure).toStdString();
    d["structure_note"] = r.structure_note.toStdString();
    d["call_side"] = side_to_json(r.call_side);
    d["put_side"] = side_to_json(r.put_side);
    return d;
}

// Throws at the first bad field, and the row is built in a local, so a caller never gets a
// half-filled one. Keys the reader doesn't know are ignored.
ScanResult scan_result_from_json(const ordered_json& d)
{
    if (!d.is_object())
        throw ScanRowFormatError("scan row is not an object");
    ScanResult r;
    r.ticker = text_field(d, "ticker");
    r.price = number_field(d, "price");
    // The value may be null but the key must exist, since field() throws on a missing one; the
    // open interest counts below accept either.
    if (!field(d, "market_cap").is_null())
        r.market_cap = number_field(d, "market_cap");
    r.strike = number_field(d, "strike");
    r.front_dte = int_field(d, "front_dte");
    r.back_dte = int_field(d, "back_dte");
    r.f_bid = number_field(d, "f_bid");
    r.f_ask = number_field(d, "f_ask");
    r.b_bid = number_field(d, "b_bid");
    r.b_ask = number_field(d, "b_ask");
    r.front_iv = number_field(d, "front_iv");
    r.back_iv = number_field(d, "back_iv");
    r.fwd_iv = number_field(d, "fwd_iv");
    r.fwd_factor = number_field(d, "fwd_factor");
    r.debit = number_field(d, "debit");
    r.earnings = text_field(d, "earnings");
    r.front_sym = text_field(d, "front_sym");
    r.back_sym = text_field(d, "back_sym");
    r.front_expiry = text_field(d, "front_expiry");
    r.back_expiry = text_field(d, "back_expiry");
    // Files written before these were kept have none of them.
    if (d.contains("ex_div"))
        r.ex_div = text_field(d, "ex_div");
    r.front_oi = optional_count_field(d, "front_oi");
    r.back_oi = optional_count_field(d, "back_oi");
    // Rows from before pairs and structures: the first pair's call calendar.
    if (const auto pair = d.find("pair"); pair != d.end()) {
        if (!pair->is_array() || pair->size() != 2 || !(*pair)[0].is_number_integer()
            || !(*pair)[1].is_number_integer())
            bad_field("pair", "is not a [front, back] pair of days");
        // Kept in 64 bits until the range check is done. Cast first, 4294967326 would wrap to 30
        // and look like a fair number of days.
        const std::int64_t front = (*pair)[0].get<std::int64_t>();
        const std::int64_t back = (*pair)[1].get<std::int64_t>();
        if (front < 0 || back < 0 || front > DTE_PAIR_MAX_DAYS || back > DTE_PAIR_MAX_DAYS)
            bad_field("pair", "is out of range");
        r.pair = DtePair{int(front), int(back)};
    }
    if (d.contains("structure")) {
        // A missing key leaves the default structure, but an unknown word refuses the row, so it
        // can't pass as a different structure.
        const std::optional<Structure> structure = structure_from_key(text_field(d, "structure"));
        if (!structure)
            bad_field("structure", "is not call, put or double");
        r.structure = *structure;
    }
    if (d.contains("structure_note"))
        r.structure_note = text_field(d, "structure_note");
    r.call_side = side_field(d, "call_side");
    r.put_side = side_field(d, "put_side");
    return r;
}

QString LAST_SCAN_PATH()
{
    return CONFIG_DIR() + u"/last_scan.json"_s;
}

QByteArray last_scan_bytes(const LastScan& scan)
{
    ordered_json file = ordered_json::object();
    file["version"] = LAST_SCAN_VERSION;
    // UTC text carries its own offset, so the file gives the same instant when read under another
    // time zone.
    file["scanned_at"] = scan.scanned_at.toUTC().toString(Qt::ISODateWithMs).toStdString();
    ordered_json rows = ordered_json::array();
    for (const ScanResult& r : scan.rows)
        rows.push_back(scan_result_to_json(r));
    file["rows"] = std::move(rows);
    // One line: the reader takes the non-finite numbers a row may hold, which nlohmann's own dump would null.
    return QByteArray::fromStdString(dump_one_line(file));
}

// Returns nothing, with `error` set, when the wrapper is unusable. Bad rows only add to `skipped`,
// so a scan whose rows were all refused still comes back, with no rows. Either pointer may be
// null.
std::optional<LastScan> parse_last_scan(const ordered_json& file, QString* error, QStringList* skipped)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (!file.is_object())
        return fail(u"top-level value is not a JSON object"_s);
    const auto version = file.find("version");
    if (version == file.end() || !version->is_number_integer())
        return fail(u"no format version"_s);
    // The match is exact, so raising the version discards files saved before it. A new key that
    // the reader treats as optional needs no raise.
    if (version->get<std::int64_t>() != LAST_SCAN_VERSION)
        return fail(u"format version %1 is not %2"_s.arg(version->get<std::int64_t>()).arg(LAST_SCAN_VERSION));
    const auto at = file.find("scanned_at");
    if (at == file.end() || !at->is_string())
        return fail(u"no scan time"_s);
    LastScan scan;
    scan.scanned_at = QDateTime::fromString(QString::fromStdString(at->get<std::string>()), Qt::ISODateWithMs);
    if (!scan.scanned_at.isValid())
        return fail(u"scan time is not an ISO date and time"_s);
    scan.scanned_at = scan.scanned_at.toUTC();
    const auto rows = file.find("rows");
    if (rows == file.end() || !rows->is_array())
        return fail(u"rows are not a JSON array"_s);
    // Counts positions in the file from 0, skipped rows included: if the second of three rows is
    // bad, the message says "row 1" and two rows are kept.
    int index = 0;
    for (const ordered_json& row : *rows) {
        try {
            scan.rows.push_back(scan_result_from_json(row));
        } catch (const ScanRowFormatError& e) {
            if (skipped)
                *skipped << u"row %1: %2"_s.arg(index).arg(QString::fromUtf8(e.what()));
        }
        ++index;
    }
    return scan;
}

bool save_last_scan(const LastScan& scan)
{
    QString error;
    // Building the bytes is inside the try as well, so a failure there ends in the same warning
    // and false as a failed write.
    try {
        if (write_file_atomically(LAST_SCAN_PATH(), last_scan_bytes(scan), &error))
            return true;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    log().warning(u"Could not save last scan: "_s + error);
    return false;
}

std::optional<LastScan> load_last_scan()
{
    const QString path = LAST_SCAN_PATH();
    const QFileInfo info(path);
    // No file yet is an ordinary state and gives no warning; the failures below do. The return
    // value is empty in both cases.
    if (!info.exists())
        return std::nullopt;
    QString error;
    std::optional<LastScan> scan;
    // Checked before reading, so an oversized file is never loaded into memory. The shift turns
    // bytes into whole megabytes: 8388608 becomes 8.
    if (info.size() > LAST_SCAN_MAX_BYTES) {
        error = u"file is larger than %1 MB"_s.arg(LAST_SCAN_MAX_BYTES >> 20);
    } else {
        try {
            QStringList skipped;
            scan = parse_last_scan(read_json_file(path), &error, &skipped);
            // as_const keeps the loop from detaching the Qt list. When the wrapper was refused the
            // list is empty, because rows are reached last.
            for (const QString& why : std::as_const(skipped))
                log().warning(u"Last scan: skipped "_s + why);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
    }
    if (!scan)
        log().warning(u"Could not read last scan: "_s + error);
    return scan;
}

QString last_scan_caption(const QDateTime& scanned_at, int rows, const QDateTime& now)
{
    const QDateTime ny = scanned_at.toTimeZone(NY);
    // The C locale keeps month names English and the format fixed whatever the user's settings.
    const QLocale c = QLocale::c();
    QString when = c.toString(ny.time(), u"HH:mm"_s);
    // Both days are taken in New York, so the date appears once the day has changed there, not
    // where the user is. A scan from the same New York day shows just its time, as in "Scanned
    // 09:30 ET · 1 setup".
    if (ny.date() != now.toTimeZone(NY).date())
        when = c.toString(ny.date(), u"MMM d"_s) + u' ' + when;
    return u"Scanned "_s + when + u" ET · "_s + QString::number(rows) + (rows == 1 ? u" setup"_s : u" setups"_s);
}

} // namespace kestrive
