// The usage counters of the outside routes and the post log, files beside the module.
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

#include "relayhouse.hpp"

namespace zelvo::relayhouse {

namespace {

constexpr std::size_t MAX_FILE_BYTES = std::size_t(4) << 20;

// Temporary files of a counter or the post log older than this were left by a writer that
// died: a write takes milliseconds, under the file's lock.
constexpr double STALE_TEMP_S = 60.0;

// What a file beside the module gave: its JSON, or why it is damaged. A missing file, or
// something there that is no plain file (every write fails on it anyway), is neither.
struct JsonFile {
    std::optional<Json> value;
    std::optional<std::string> damage;
};

// Reads a UTF-8 JSON file; a file that is unreadable, oversized, not UTF-8, not JSON or
// nested too deeply is damaged (a byte-order mark counts as not JSON).
JsonFile read_json(const fs::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    auto text = read_file(file, MAX_FILE_BYTES);
    if (!text) return {std::nullopt, "it cannot be read or is larger than " + std::to_string(MAX_FILE_BYTES) + " bytes"};
    if (!utf8_valid(*text)) return {std::nullopt, "it is not UTF-8 text"};
    if (text->rfind("\xEF\xBB\xBF", 0) == 0) return {std::nullopt, "it begins with a byte-order mark"};
    if (json_too_deep(*text)) return {std::nullopt, "it is nested too deeply"};
    std::optional<Json> parsed = json_try_parse<Json>(*text);
    if (!parsed) return {std::nullopt, "it is not JSON"};
    return {std::move(parsed), std::nullopt};
}

// The record's count when it is a usage record: an object with a text "date" and a whole
// "count" from 0 to the largest long long.
std::optional<long long> record_count(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    auto date = record.find("date");
    auto count = record.find("count");
    if (date == record.end() || !date->is_string() || count == record.end()) return std::nullopt;
    if (count->is_number_unsigned()) {
        const auto n = count->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(LLONG_MAX)) return std::nullopt;
        return static_cast<long long>(n);
    }
    if (count->is_number_integer() && count->get<long long>() >= 0) return count->get<long long>();
    return std::nullopt;
}

// The record of `today` from a counter file, or why the file is damaged.
struct UsageFile {
    Json record;
    std::optional<std::string> damage;
};

UsageFile read_usage(const fs::path& file, const std::string& today) {
    const Json fresh = Json{{"date", today}, {"count", 0}};
    JsonFile f = read_json(file);
    if (f.damage) return {fresh, f.damage};
    if (!f.value) return {fresh, std::nullopt};
    if (!record_count(*f.value)) return {fresh, "it holds no usage record with a whole count of 0 or more"};
    if ((*f.value)["date"] != today) return {fresh, std::nullopt};
    return {std::move(*f.value), std::nullopt};
}

}  // namespace

UnreadableCounter::UnreadableCounter(const std::string& message) : Error(message) {}

std::string _today(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

Json load_usage(const fs::path& file, const std::string& today) { return read_usage(file, today).record; }

void save_usage(const fs::path& file, const Json& record) { write_file_atomic(file, json_dump(record)); }

PostLog read_posts(const fs::path& file) {
    JsonFile f = read_json(file);
    if (!f.damage && f.value && !f.value->is_array()) f.damage = "it holds no list";
    if (f.damage || !f.value) return {Json::array(), f.damage};
    return {std::move(*f.value), std::nullopt};
}

Json load_posts(const fs::path& file) { return read_posts(file).posts; }

void save_posts(const fs::path& file, const Json& posts) {
    remove_stale_temporaries(file, STALE_TEMP_S);
    write_file_atomic(file, json_dump(posts, JsonStyle{.indent = 2}));
}

std::optional<int> take_daily_call(const fs::path& file, int limit, const std::string& today) {
    FileLock lock(file);
    remove_stale_temporaries(file, STALE_TEMP_S);
    UsageFile usage = read_usage(file, today);
    if (usage.damage) {
        // Fail closed for the rest of the day: the damaged file goes aside and a record of
        // today with the cap used up takes its place, so tomorrow starts again at 0.
        const std::string name = file.filename().string();
        const std::optional<fs::path> aside = keep_aside(file);
        if (!aside)
            throw UnreadableCounter(name + " cannot be read (" + *usage.damage + ") nor kept aside (" +
                                    std::strerror(errno) + ").");
        try {
            save_usage(file, Json{{"date", today}, {"count", limit}});
        } catch (const std::exception& e) {
            // Put the damaged file back, so that the next call fails closed again.
            std::error_code ec;
            fs::rename(*aside, file, ec);
            throw UnreadableCounter(name + " cannot be read (" + *usage.damage +
                                    ") and no used-up count can be stored in its place: " + e.what());
        }
        throw UnreadableCounter(name + " cannot be read (" + *usage.damage + "); it was kept as " +
                                aside->filename().string() + ".");
    }
    Json& record = usage.record;
    const long long count = *record_count(record);
    if (count >= limit) return std::nullopt;
    record["count"] = count + 1;
    save_usage(file, record);
    return static_cast<int>(limit - count - 1);
}

}  // namespace zelvo::relayhouse
