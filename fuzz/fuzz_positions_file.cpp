// positions.json as the positions page loads it (the raw records, then each
// position), and written back: the next load must give the same positions.

#include "fuzz_support.h"

#include "base/config.h"
#include "core/data_models.h"

#include <cstdlib>
#include <exception>
#include <vector>

using namespace kestrive;

namespace {

std::vector<std::string> read_positions()
{
    std::vector<std::string> out;
    const nlohmann::ordered_json raw = load_positions_raw();
    for (const auto& record : raw) {
        try {
            out.push_back(Position::from_dict(record).to_dict().dump());
        } catch (const std::exception&) {
            out.emplace_back(); // skipped with a warning, as the page does
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString path = fuzz::state_dir() + QStringLiteral("/positions.json");
    fuzz::write_file(path, data, size);
    const std::vector<std::string> first = read_positions();

    // The page saves what it holds; a position must survive its own save.
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const auto& record : load_positions_raw()) {
        try {
            records.push_back(Position::from_dict(record).to_dict());
        } catch (const std::exception&) {
        }
    }
    save_positions_raw(records);
    std::vector<std::string> kept;
    for (const std::string& p : first)
        if (!p.empty())
            kept.push_back(p);
    if (read_positions() != kept)
        std::abort();
    return 0;
}
