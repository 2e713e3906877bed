// PCRE2 patterns with a bound on every scan (see patterns.hpp).
#define PCRE2_CODE_UNIT_WIDTH 8
#include "patterns.hpp"

#include <pcre2.h>

#include "zelvocommon.hpp"

namespace zelvo::relayhouse::detail {

namespace {

// One budget serves a whole scan: every pcre2_match call within that scan adds to the same step
// count.
struct Budget {
    unsigned long steps = 0;
    unsigned long max = PATTERN_BUDGET;
};

// Runs at each callout that PCRE2_AUTO_CALLOUT places in the pattern. A negative return aborts the
// match with that code, which scan reports as failure.
int count_step(pcre2_callout_block*, void* data) {
    auto* b = static_cast<Budget*>(data);
    return ++b->steps > b->max ? PCRE2_ERROR_MATCHLIMIT : 0;
}

// Frees the PCRE2 handle on every exit and treats a null from the create call as an allocation
// failure. Copying is deleted so the handle is freed exactly once.
template <class T, void (*Free)(T*)>
struct Owned {
    T* p;
    explicit Owned(T* q) : p(q) {
        if (!p) throw std::bad_alloc();
    }
    ~Owned() { Free(p); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

}  // namespace

// Offsets refer to the text the match was made on, so the same text must be passed here. An unset
// group gives an empty view, and an index past the groups throws std::out_of_range.
std::string_view PatternMatch::group(std::string_view subject, std::size_t i) const {
    const auto [b, e] = groups.at(i);
    if (b == std::string_view::npos) return {};
    return subject.substr(b, e - b);
}

struct Pattern::Code {
    pcre2_code* re = nullptr;
    bool jit = false;
    ~Code() { pcre2_code_free(re); }
};

// Every pattern is compiled for UTF-8 with automatic callouts, so the step budget always applies.
// JIT is used when it compiles; otherwise the interpreter runs.
Pattern::Pattern(std::string_view pattern, Flags flags) : code_(std::make_unique<Code>()) {
    uint32_t options = PCRE2_UTF | PCRE2_AUTO_CALLOUT;
    if (flags.caseless_dotall) options |= PCRE2_CASELESS | PCRE2_DOTALL;
    if (flags.unicode_words) options |= PCRE2_UCP;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_->re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                              &offset, nullptr);
    if (!code_->re) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(error, buf, sizeof buf);
        throw InternalError("pattern does not compile: " + std::string(reinterpret_cast<char*>(buf)));
    }
    code_->jit = pcre2_jit_compile(code_->re, PCRE2_JIT_COMPLETE) == 0;
}

Pattern::~Pattern() = default;

bool Pattern::scan(std::string_view subject, const std::function<bool(const PatternMatch&)>& on_match) const {
    std::string sanitized;
    // Invalid input is replaced by a sanitized copy, so the PCRE2_NO_UTF_CHECK passed below holds.
    if (!utf8_valid(subject)) {
        sanitized = utf8_sanitize(subject);
        subject = sanitized;
    }
    static const char empty[] = "";
    // An empty view may carry a null data pointer, so a static empty array supplies a non-null
    // one.
    const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? empty : subject.data());

    // The JIT stack of this thread, made once: it is in use only inside pcre2_match, so a
    // scan started from on_match may share it.
    thread_local Owned<pcre2_jit_stack, pcre2_jit_stack_free> stack{
        pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr)};
    // PCRE2's own match and depth limits apply on top of the callout budget.
    Budget budget;
    Owned<pcre2_match_context, pcre2_match_context_free> context(pcre2_match_context_create(nullptr));
    pcre2_match_context* mc = context.p;
    pcre2_set_callout(mc, count_step, &budget);
    pcre2_set_match_limit(mc, MATCH_LIMIT);
    pcre2_set_depth_limit(mc, DEPTH_LIMIT);
    if (code_->jit) pcre2_jit_stack_assign(mc, nullptr, stack.p);
    Owned<pcre2_match_data, pcre2_match_data_free> md(pcre2_match_data_create_from_pattern(code_->re, nullptr));

    PatternMatch m;
    std::size_t offset = 0;
    // Using "<=" lets an empty match at the very end of the subject be found.
    while (offset <= subject.size()) {
        const int rc = pcre2_match(code_->re, data, subject.size(), offset, PCRE2_NO_UTF_CHECK, md.p, mc);
        if (rc == PCRE2_ERROR_NOMATCH) return true;
        if (rc < 0) return false;  // a limit (or any other failure): nothing further matches
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.p);
        const uint32_t pairs = pcre2_get_ovector_count(md.p);
        m.whole = {ov[0], ov[1]};
        m.groups.clear();
        for (uint32_t i = 1; i < pairs; ++i)
            m.groups.emplace_back(ov[2 * i] == PCRE2_UNSET ? std::string_view::npos : ov[2 * i],
                                  ov[2 * i + 1] == PCRE2_UNSET ? std::string_view::npos : ov[2 * i + 1]);
        if (!on_match(m)) return true;
        // After an empty match, the offset moves past one whole UTF-8 character by skipping
        // continuation bytes. A start offset inside a character is invalid under
        // PCRE2_NO_UTF_CHECK.
        if (ov[1] > offset) {
            offset = ov[1];
        } else {  // an empty match: step over one character
            ++offset;
            while (offset < subject.size() && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80) ++offset;
        }
    }
    return true;
}

// Sanitizing here as well as in scan makes scan's offsets refer to this same text. If scan stops
// on a limit, the text after the last replacement is copied unchanged.
std::string Pattern::replace_all(std::string_view subject, std::string_view with) const {
    std::string sanitized;
    if (!utf8_valid(subject)) {
        sanitized = utf8_sanitize(subject);
        subject = sanitized;
    }
    std::string out;
    out.reserve(subject.size());
    std::size_t copied = 0;
    scan(subject, [&](const PatternMatch& m) {
        out.append(subject.substr(copied, m.whole.first - copied));
        out.append(with);
        copied = m.whole.second;
        return true;
    });
    out.append(subject.substr(copied));
    return out;
}

// Capture 1 is the href and capture 2 the link text. DOTALL and the lazy ".*?" let the text span
// lines while stopping at the first "</a>".
const Pattern& DDG_RESULT_RE() {
    static const Pattern p(R"re(<a[^>]+class="result__a"[^>]+href="([^"]*)"[^>]*>(.*?)</a>)re",
                           {.caseless_dotall = true});
    return p;
}

const Pattern& TAG_RE() {
    static const Pattern p("<[^>]+>", {});
    return p;
}

const Pattern& SCRIPT_STYLE_RE() {
    // The \1 backreference requires the closing tag to name the same element, and \b keeps
    // "<scripts>" from matching "script".
    static const Pattern p(R"re(<(script|style)\b[^>]*>.*?</\1>)re", {.caseless_dotall = true, .unicode_words = true});
    return p;
}

// \s+ with the system's set of white-space characters.
const Pattern& WS_RE() {
    static const Pattern p(
        R"re([\x{9}-\x{d}\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}]+)re",
        {});
    return p;
}

}  // namespace zelvo::relayhouse::detail
