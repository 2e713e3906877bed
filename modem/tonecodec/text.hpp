// Text and path symbols: what can be sent, how a text becomes symbols and back, the
// CRC-8 of text frames, server paths and the CRC-32 used by byte bodies. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "constants.hpp"

namespace zelvo::tonecodec {

inline constexpr std::string_view DIGITS = "1234567890";
inline constexpr std::string_view SYMBOLS = "!@#$%^&*()";   // SHIFT + digit
inline constexpr std::string_view PUNCT2 = ",./;'[]\\-=";   // SHIFT, SHIFT + digit

// The 83 characters a text may hold: those of DATA, the capitals, SYMBOLS and PUNCT2.
inline constexpr std::string_view SENDABLE =
    "qwertyuiopasdfghjklzxcvbnm1234567890 ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*(),./;'[]\\-=";

// Whether a character (code point) is in SENDABLE.
bool is_sendable(char32_t c);

// A cleaned text or path and the distinct characters that were removed, each a UTF-8
// string, in ascending code-point order.
struct Cleaned {
    std::string text;
    std::vector<std::string> dropped;
};

// Runs of CR, LF and tab become one space; every character that is not sendable is
// removed and reported. Never fails.
Cleaned clean_text(std::string_view text);
// Text symbols (0 to 37) of a text; throws InvalidValue for a character that is not
// sendable (clean the text first).
std::vector<int> text_to_symbols(std::string_view text);
// Received symbols back to text; unreadable or misplaced symbols show as "?". With
// final = false a trailing SHIFT stays pending (live display of a frame still arriving).
std::string symbols_to_text(std::span<const RxSymbol> syms, bool final = true);
std::string symbols_to_text(std::span<const int> syms, bool final = true);
// CRC-8, polynomial 0x07, initial 0, no reflection, no final XOR, over values 0 to 255.
int crc8(std::span<const int> values);
// The standard (zlib) CRC-32 of some bytes.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t start = 0);
std::uint32_t crc32(std::string_view bytes, std::uint32_t start = 0);

// The server path (PATH_LEN characters of PATH_CHARS, padded with spaces) that a text
// becomes, and the characters dropped from it. Never fails.
Cleaned clean_path(std::string_view path);
// The PATH_LEN data symbols of clean_path(path).
std::vector<int> path_to_symbols(std::string_view path);
// Received path symbols spelled with DATA (an unreadable symbol or one of 37 or more as
// "?"), trailing spaces removed, as a receiver reports the path.
std::string symbols_to_path(std::span<const RxSymbol> syms);

}  // namespace zelvo::tonecodec
