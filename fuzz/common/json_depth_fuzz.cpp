// Feeds arbitrary bytes to the JSON reader every program uses. Checks that the nesting
// pre-scan agrees exactly with the parser on valid JSON (a value it lets through is at
// most JSON_MAX_DEPTH deep; one it refuses is deeper), and that what is let through can
// be copied and written without trouble.
#include "zelvocommon.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

// Nesting depth of a parsed value (recursion is bounded by the reader's limit).
std::size_t depth_of(const nlohmann::ordered_json& v) {
    if (!v.is_array() && !v.is_object()) return 0;
    std::size_t deepest = 0;
    for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool too_deep = zelvo::json_too_deep(text);
    std::optional<nlohmann::ordered_json> value = zelvo::json_try_parse<nlohmann::ordered_json>(text);
    if (too_deep && value) std::abort();
    if (value) {
        if (depth_of(*value) > zelvo::JSON_MAX_DEPTH) std::abort();
        nlohmann::ordered_json copy = *value;
        (void)zelvo::json_dump(copy);
        (void)zelvo::json_dump(copy, zelvo::JsonStyle{.indent = 2});
    } else if (too_deep && nlohmann::ordered_json::accept(text.begin(), text.end())) {
        // Valid JSON refused by the pre-scan must really be deeper than the limit: the SAX
        // parser counts its depth without building anything.
        struct Depth : nlohmann::json_sax<nlohmann::ordered_json> {
            std::size_t now = 0, most = 0;
            bool open() { most = std::max(most, ++now); return true; }
            bool close() { --now; return true; }
            bool null() override { return true; }
            bool boolean(bool) override { return true; }
            bool number_integer(number_integer_t) override { return true; }
            bool number_unsigned(number_unsigned_t) override { return true; }
            bool number_float(number_float_t, const string_t&) override { return true; }
            bool string(string_t&) override { return true; }
            bool binary(binary_t&) override { return true; }
            bool start_object(std::size_t) override { return open(); }
            bool key(string_t&) override { return true; }
            bool end_object() override { return close(); }
            bool start_array(std::size_t) override { return open(); }
            bool end_array() override { return close(); }
            bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
        } sax;
        nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &sax);
        if (sax.most <= zelvo::JSON_MAX_DEPTH) std::abort();
    }
    return 0;
}
