// The usage counters of the outside routes and the post log, files beside the module.
#include <ctime>

#include "relayhouse.hpp"

namespace zelvo::relayhouse {

namespace {

constexpr std::size_t MAX_FILE_BYTES = std::size_t(4) << 20;

// The parsed JSON of a UTF-8 file, or no value for a missing, unreadable, oversized,
// non-UTF-8 or non-JSON file (a byte-order mark counts as not JSON).
std::optional<Json> read_json(const fs::path& file) {
    auto text = read_file(file, MAX_FILE_BYTES);
    if (!text || !utf8_valid(*text)) return std::nullopt;
    if (text->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;  // the JSON reader would skip it
    Json parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace

std::string _today(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

Json load_usage(const fs::path& file, const std::string& today) {
    std::optional<Json> record = read_json(file);
    if (!record || !record->is_object() || !record->contains("date") || (*record)["date"] != today)
        return Json{{"date", today}, {"count", 0}};
    const Json& count = (*record)["count"];
    if (!count.is_number_integer() || count.get<long long>() < 0) (*record)["count"] = 0;
    return *record;
}

void save_usage(const fs::path& file, const Json& record) { write_file_atomic(file, json_dump(record)); }

Json load_posts(const fs::path& file) {
    std::optional<Json> posts = read_json(file);
    if (!posts || !posts->is_array()) return Json::array();
    return *posts;
}

void save_posts(const fs::path& file, const Json& posts) {
    write_file_atomic(file, json_dump(posts, JsonStyle{.indent = 2}));
}

std::optional<int> take_daily_call(const fs::path& file, int limit, const std::string& today) {
    FileLock lock(file);
    Json record = load_usage(file, today);
    const long long count = record["count"].get<long long>();
    if (count >= limit) return std::nullopt;
    record["count"] = count + 1;
    save_usage(file, record);
    return static_cast<int>(limit - count - 1);
}

}  // namespace zelvo::relayhouse
