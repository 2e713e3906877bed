// The HTML patterns of the page-text helpers on PCRE2, with a bound on the work of every
// scan: each pattern is compiled with automatic callouts, and a scan that has made more
// than PATTERN_BUDGET steps (or hits PCRE2's match or depth limit) ends as if nothing
// further matched. Pages from outside can therefore not make a scan run for long.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::relayhouse::detail {

inline constexpr unsigned long PATTERN_BUDGET = 20'000'000;  // callout steps per scan
inline constexpr unsigned MATCH_LIMIT = 10'000'000;
inline constexpr unsigned DEPTH_LIMIT = 100'000;

// One match: byte offsets of the whole match and of each group (npos when unset).
struct PatternMatch {
    std::pair<std::size_t, std::size_t> whole;
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    std::string_view group(std::string_view subject, std::size_t i) const;
};

class Pattern {
public:
    struct Flags {
        bool caseless_dotall = false;  // case-insensitive, the dot crossing line breaks
        bool unicode_words = false;    // \b and \w in the Unicode sense
    };
    // Throws InternalError when the pattern does not compile.
    Pattern(std::string_view pattern, Flags flags);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Calls on_match for each non-overlapping match of the (valid UTF-8) subject from
    // start to end until it returns false. Returns false when the scan was cut short by
    // a limit. Thread-safe.
    bool scan(std::string_view subject, const std::function<bool(const PatternMatch&)>& on_match) const;
    // Every match replaced by `with` (the text after a limit hit stays as it is).
    std::string replace_all(std::string_view subject, std::string_view with) const;

private:
    struct Code;
    std::unique_ptr<Code> code_;
};

// The module's patterns, compiled once.
const Pattern& DDG_RESULT_RE();
const Pattern& TAG_RE();
const Pattern& SCRIPT_STYLE_RE();
const Pattern& WS_RE();

}  // namespace zelvo::relayhouse::detail
