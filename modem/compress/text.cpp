// The lossy text reducer: tidies spacing and repeated punctuation, then (by level)
// lower-cases and keeps a small character set, then drops articles and inner vowels.
// Works on code points.
#include "squeeze.hpp"

#include "zelvocommon.hpp"

#include <vector>

namespace zelvo::squeeze {
namespace {

bool is_run_space(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only these marks are squashed. Letters, digits and other symbols may repeat freely, so "sooo"
// keeps all its o's.
bool is_repeatable_mark(char32_t c) {
    return std::u32string_view(U"!?.,;:-*=_~#").find(c) != std::u32string_view::npos;
}

// Only lower-case ASCII letters and digits count, so shorten_words can only match articles and
// letters after level 2 has lower-cased the line.
bool is_core(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_kept_at_level2(char32_t c) {
    return is_core(c) || std::u32string_view(U" .,?!-'").find(c) != std::u32string_view::npos;
}

// y is not a vowel here, so "happy" shortens to "hppy".
bool is_vowel(char32_t c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Runs of space, tab, CR and LF become one space.
std::u32string collapse_spacing(std::u32string_view line) {
    std::u32string out;
    for (std::size_t i = 0; i < line.size();) {
        if (is_run_space(line[i])) {
            while (i < line.size() && is_run_space(line[i])) ++i;
            out.push_back(' ');
        } else {
            out.push_back(line[i++]);
        }
    }
    return out;
}

// Two or more of the same mark become that mark once.
std::u32string squash_marks(std::u32string_view line) {
    std::u32string out;
    for (std::size_t i = 0; i < line.size();) {
        // Only identical neighbours merge: "?!?!" is kept whole, while "!!!" becomes "!".
        char32_t c = line[i++];
        out.push_back(c);
        if (is_repeatable_mark(c))
            while (i < line.size() && line[i] == c) ++i;
    }
    return out;
}

// Level 3: drop articles with their punctuation, strip inner vowels of long words.
std::u32string shorten_words(std::u32string_view line) {
    std::u32string out;
    bool first = true;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = line.find(U' ', start);
        // The last word runs to the end of the line. An empty word appears wherever two spaces
        // meet or the line is empty, and it passes through unchanged.
        std::u32string_view word = line.substr(start, end == line.npos ? line.npos : end - start);
        std::u32string core;
        for (char32_t c : word)
            if (is_core(c)) core.push_back(c);
        // Articles are judged by their letters and digits alone, so "the," is dropped together
        // with its comma.
        if (core != U"the" && core != U"a" && core != U"an") {
            // Only words with four or more letters and no digit are shortened. "people," keeps its
            // first character and loses e, o and e, giving "ppl,".
            bool all_letters = core.size() >= 4;
            for (char32_t c : core) all_letters = all_letters && c >= 'a' && c <= 'z';
            // Because the separator goes before each kept word after the first, a dropped leading
            // article leaves no leading space.
            if (!first) out.push_back(' ');
            if (all_letters) {
                out.push_back(word[0]);
                for (char32_t c : word.substr(1))
                    if (!is_vowel(c)) out.push_back(c);
            } else {
                out.append(word.begin(), word.end());
            }
            first = false;
        }
        if (end == line.npos) break;
        start = end + 1;
    }
    return out;
}

std::string reduce_line(std::u32string_view line, int level) {
    // strip takes UTF-8, so the line is encoded for it and then decoded again before the mark
    // squash.
    std::string text = strip(utf8_encode(collapse_spacing(line)));
    std::u32string work = squash_marks(utf8_decode(text));
    if (level >= 2) {
        // to_lower also works on UTF-8. Whatever it leaves outside the level-2 set, non-ASCII
        // letters included, is filtered out next.
        std::u32string lower = utf8_decode(to_lower(utf8_encode(work)));
        work.clear();
        for (char32_t c : lower)
            if (is_kept_at_level2(c)) work.push_back(c);
    }
    if (level >= 3) work = shorten_words(work);
    return utf8_encode(work);
}

}  // namespace

std::string lossy_text(std::string_view text, int level, bool keep_lines) {
    std::u32string all = utf8_decode(text);
    // Without keep_lines the whole text is one line, so its newlines end up as single spaces.
    if (!keep_lines) return reduce_line(all, level);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        // Each LF-separated line is reduced on its own and the LFs are put back. The line count is
        // kept, and a trailing LF gives an empty last line.
        std::size_t end = all.find(U'\n', start);
        out += reduce_line(std::u32string_view(all).substr(start, end == all.npos ? all.npos : end - start),
                           level);
        if (end == all.npos) break;
        out.push_back('\n');
        start = end + 1;
    }
    return out;
}

}  // namespace zelvo::squeeze
