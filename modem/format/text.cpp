/*
 * Converts text and file paths to and from the codec's data symbols, and computes the checksums
 * that frames carry. clean_text and clean_path reduce input to the allowed alphabet and list what
 * they dropped. text_to_symbols then writes one symbol per character, putting one or two SHIFT
 * symbols before capitals and punctuation. symbols_to_text reverses this and writes '?' for
 * anything it cannot read. crc8 works on symbol values, and crc32 wraps zlib for input of any
 * length.
 */
#include "tonecodec/text.hpp"

#include <algorithm>
#include <set>

#include <zlib.h>

#include "tonecodec/constants.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace {

// Position of c in DIGITS, or npos; a shifted digit's index selects the matching character in
// SYMBOLS or PUNCT2.
std::size_t digit_index(char c) { return DIGITS.find(c); }

// The dropped characters as distinct UTF-8 strings in code-point order.
std::vector<std::string> spell_dropped(const std::set<char32_t>& dropped) {
    std::vector<std::string> out;
    // Iterating the std::set yields each dropped code point once, in ascending order, and each one
    // is encoded on its own.
    for (char32_t c : dropped) out.push_back(utf8_encode(std::u32string(1, c)));
    return out;
}

}  // namespace

bool is_sendable(char32_t c) {
    // The c < 0x80 test runs before the narrowing cast, so a larger code point cannot truncate to
    // an ASCII byte; NUL is refused whatever SENDABLE holds.
    return c < 0x80 && c != 0 && SENDABLE.find(static_cast<char>(c)) != std::string_view::npos;
}

Cleaned clean_text(std::string_view text) {
    std::u32string in = utf8_decode(text);
    std::string out;
    std::set<char32_t> dropped;
    // A run of CR, LF and tab collapses to one space, so "a\r\n\tb" becomes "a b"; any other
    // character ends the run.
    bool in_break = false;
    for (char32_t c : in) {
        if (c == U'\r' || c == U'\n' || c == U'\t') {
            if (!in_break) out.push_back(' ');
            in_break = true;
            continue;
        }
        in_break = false;
        if (is_sendable(c))
            out.push_back(static_cast<char>(c));
        else
            dropped.insert(c);
    }
    return {std::move(out), spell_dropped(dropped)};
}

std::vector<int> text_to_symbols(std::string_view text) {
    std::vector<int> out;
    out.reserve(text.size());
    for (char c : text) {
        const auto uc = static_cast<unsigned char>(c);
        // Input must already be cleaned: any byte of 0x80 or above, such as a UTF-8 lead byte,
        // throws instead of being skipped.
        if (uc >= 0x80 || !is_sendable(uc))
            throw InvalidValue("The text holds a character that cannot be sent.");
        // 'Q' becomes {SHIFT, data_symbol('q')}. The i-th SYMBOLS character is one SHIFT plus the
        // i-th digit, and the i-th PUNCT2 character is two SHIFTs plus it; SYMBOLS is checked
        // first.
        if (c >= 'A' && c <= 'Z') {
            out.insert(out.end(), {SHIFT, data_symbol(static_cast<char>(c - 'A' + 'a'))});
        } else if (auto i = SYMBOLS.find(c); i != std::string_view::npos) {
            out.insert(out.end(), {SHIFT, data_symbol(DIGITS[i])});
        } else if (auto j = PUNCT2.find(c); j != std::string_view::npos) {
            out.insert(out.end(), {SHIFT, SHIFT, data_symbol(DIGITS[j])});
        } else {
            out.push_back(data_symbol(c));
        }
    }
    return out;
}

// Counts the SHIFTs before each data symbol. A third SHIFT in a row writes '?' and leaves the
// count at 2. An unread or out-of-range symbol reads as '?', and a shift that does not fit the
// next character, such as one SHIFT before a punctuation data symbol, also gives '?'.
std::string symbols_to_text(std::span<const RxSymbol> syms, bool final) {
    std::string out;
    int shifts = 0;
    for (const RxSymbol& s : syms) {
        if (s && *s == SHIFT) {
            if (shifts == 2)
                out.push_back('?');
            else
                ++shifts;
            continue;
        }
        char c = (s && *s >= 0 && *s < N_DATA) ? DATA[static_cast<std::size_t>(*s)] : '?';
        if (shifts == 1) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            else if (auto i = digit_index(c); i != std::string_view::npos)
                c = SYMBOLS[i];
            else
                c = '?';
        } else if (shifts == 2) {
            auto i = digit_index(c);
            c = i != std::string_view::npos ? PUNCT2[i] : '?';
        }
        out.push_back(c);
        shifts = 0;
    }
    // Trailing SHIFTs with no data symbol after them give one '?' only at the end of the frame;
    // otherwise they produce nothing.
    if (shifts > 0 && final) out.push_back('?');
    return out;
}

std::string symbols_to_text(std::span<const int> syms, bool final) {
    // Each int becomes a present RxSymbol, so both overloads share one decoding.
    RxSymbols rx(syms.begin(), syms.end());
    return symbols_to_text(std::span<const RxSymbol>(rx), final);
}

// CRC-8 with polynomial 0x07, initial value 0 and no reflection, over the low 8 bits of each
// value; 256 therefore counts the same as 0.
int crc8(std::span<const int> values) {
    unsigned crc = 0;
    for (int v : values) {
        crc ^= static_cast<unsigned>(v) & 0xFFu;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80u) ? ((crc << 1) ^ 0x07u) & 0xFFu : (crc << 1) & 0xFFu;
    }
    return static_cast<int>(crc);
}

// `start` lets a checksum carry on across pieces: crc32(b, crc32(a)) equals the checksum of a
// followed by b.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t start) {
    uLong crc = start;
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {  // zlib takes at most a uInt per call
        // Pieces of at most 2^30 bytes always fit zlib's uInt length.
        const auto n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
        crc = ::crc32(crc, p, n);
        p += n;
        left -= n;
    }
    return static_cast<std::uint32_t>(crc);
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t start) {
    return crc32(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 start);
}

// Lowercases first, then keeps only PATH_CHARS and pads or cuts to exactly PATH_LEN; characters
// cut off by the length limit are not listed as dropped.
Cleaned clean_path(std::string_view path) {
    std::u32string lowered = utf8_decode(to_lower(path));
    std::string kept;
    std::set<char32_t> dropped;
    for (char32_t c : lowered) {
        if (c < 0x80 && PATH_CHARS.find(static_cast<char>(c)) != std::string_view::npos)
            kept.push_back(static_cast<char>(c));
        else
            dropped.insert(c);
    }
    kept.resize(PATH_LEN, ' ');
    return {std::move(kept), spell_dropped(dropped)};
}

std::vector<int> path_to_symbols(std::string_view path) {
    std::vector<int> out;
    // Always PATH_LEN symbols, because clean_path fixes the length.
    for (char c : clean_path(path).text) out.push_back(data_symbol(c));
    return out;
}

std::string symbols_to_path(std::span<const RxSymbol> syms) {
    std::string out;
    for (const RxSymbol& s : syms)
        out.push_back(s && *s >= 0 && *s < N_DATA ? DATA[static_cast<std::size_t>(*s)] : '?');
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace zelvo::tonecodec
