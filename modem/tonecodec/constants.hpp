// Module constants of the tone modem: the symbol alphabet, the frame types, the burst
// and time-out rules, the key, end and Morse tones, the clips and the receiver's
// sensitivity points. All are fixed for the life of the process; any thread may read them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::tonecodec {

// A symbol that the receiver may have failed to read: no value means unreadable.
using RxSymbol = std::optional<int>;
using RxSymbols = std::vector<RxSymbol>;
// A byte string (frame bodies, file contents, error-correction streams).
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- alphabet

inline constexpr int FS = 24000;           // samples per second of all modem audio
inline constexpr int HOPS_PER_SYM = 40;    // receiver evaluations per symbol
// Data symbol k carries DATA[k] (keyboard order).
inline constexpr std::string_view DATA = "qwertyuiopasdfghjklzxcvbnm1234567890 ";
inline constexpr int N_DATA = 37;
inline constexpr int SHIFT = N_DATA;       // 37
inline constexpr int END = N_DATA + 1;     // 38
inline constexpr int SYNC_A = N_DATA + 2;  // 39
inline constexpr int SYNC_B = SHIFT;       // 37, the same symbol as SHIFT
inline constexpr int N_TONES = N_DATA + 3; // 40 symbols: 0 to 39

inline constexpr std::array<int, 11> BARKER11 = {1, 1, 1, -1, -1, -1, 1, -1, -1, 1, -1};
// The 11 symbols every frame starts with: SYNC_A for +1, SYNC_B for -1.
inline constexpr std::array<int, 11> PREAMBLE = {39, 39, 39, 37, 37, 37, 39, 37, 37, 39, 37};

// Amplitude profile: its own SYNC pair ("q", "y"), the calibration symbol ("u") and the
// balance levels in dB of the lower tone against the upper one.
inline constexpr std::pair<int, int> AX_SYNC = {0, 5};
inline constexpr int AX_CAL_SYM = 6;
inline constexpr int AX_CAL_REPEAT = 2;
inline constexpr std::array<double, 4> LEVEL_DB = {4.0, 1.3, -1.3, -4.0};

// The data symbol of a character of DATA, or -1.
constexpr int data_symbol(char c) {
    for (std::size_t k = 0; k < DATA.size(); ++k)
        if (DATA[k] == c) return static_cast<int>(k);
    return -1;
}

// ---------------------------------------------------------------- frame types and bodies

inline constexpr int TYPE_TEXT = data_symbol('t');         // 4
inline constexpr int TYPE_FILE = data_symbol('f');         // 13
inline constexpr int TYPE_SERVER_TEXT = data_symbol('s');  // 11
inline constexpr int TYPE_SERVER_FILE = data_symbol('d');  // 12
inline constexpr int TYPE_EXT = data_symbol('x');          // 20
inline constexpr int EXT_LEN = 3;
// Reed-Solomon parity bytes per block for error-correction levels 0 to 4.
inline constexpr std::array<int, 5> FEC_PARITY = {0, 16, 32, 64, 128};
inline constexpr std::array<std::string_view, 5> FEC_NAMES = {"Off", "Low", "Medium", "High",
                                                              "Maximum"};
inline constexpr int TEXT_PAD_SYMBOL = 63;  // all-ones 6-bit group padding packed text
inline constexpr int FEC_CRC_BYTES = 4;     // CRC-32 after the packed text of a protected text

inline constexpr int PATH_LEN = 8;
inline constexpr std::string_view PATH_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789 ";

inline constexpr int TEXT_MOD = N_DATA + 1;  // 38: scrambling modulus of plain text bodies
inline constexpr int FILE_TONES = 32;        // base-32 tones; scrambling modulus of byte bodies
// Start state of the whitening keystream, the same at every station. Never change it:
// a receiver can only unscramble what was scrambled from the same seed.
inline constexpr std::uint32_t KEYSTREAM_SEED = 0x2545F491u;

inline constexpr std::uint64_t FORMAT_MAX_BYTES = 4294967295ull;  // 2^32 - 1

// ---------------------------------------------------------------- bursts and time-out

inline constexpr int BURST_S = 120;
inline constexpr int BURST_STEP_S = 5;
inline constexpr int BURST_CODES = N_DATA;        // 37: codes 0 to 36
inline constexpr int NO_TOT_CODE = BURST_CODES;   // 37: no radio time-out
inline constexpr int OFF_BURST_S = 480;
inline constexpr int DEFAULT_TOT_S = 180;
inline constexpr int MIN_TOT_S = 30;
inline constexpr int MAX_TOT_S = 600;
inline constexpr int TOT_OFF = 0;
inline constexpr int TOT_MARGIN_S = 5;
inline constexpr int RUN_LIMIT = 40;
inline constexpr double DEFAULT_PAUSE_S = 6.0;
inline constexpr double MAX_PAUSE_S = 30.0;
inline constexpr int BREAK_TIMEOUT_S = 90;

// ---------------------------------------------------------------- key and end tones

inline constexpr double KEY_TONE_HZ = 400.0;
inline constexpr double DEFAULT_KEY_S = 5.0;
inline constexpr double END_TONE_HZ = 450.0;
inline constexpr double END_TONE_S = 2.0;
inline constexpr double END_TONE_GAP_S = 0.25;

// ---------------------------------------------------------------- station identification

inline constexpr int ID_MAX_GAP_S = 540;
inline constexpr double VOICE_TO_TONES_S = 0.25;
inline constexpr double TONES_TO_VOICE_S = 0.25;
inline constexpr double TAIL_S = 0.3;
inline constexpr double WORD_GAP_S = 0.15;
inline constexpr double MORSE_TONE_HZ = 2400.0;
inline constexpr int MORSE_WPM = 20;

// Paths of the identification frames and their roles, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> ID_PATHS = {{
    {"idstart", "start"}, {"idend", "end"}, {"idalone", "alone"}}};
inline constexpr std::string_view ID_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789/";
inline constexpr int ID_MAX_CHARS = 15;

// International Morse code of every character of ID_CHARS, in that order.
inline constexpr std::array<std::pair<char, std::string_view>, 37> MORSE = {{
    {'a', ".-"},    {'b', "-..."},  {'c', "-.-."},  {'d', "-.."},   {'e', "."},
    {'f', "..-."},  {'g', "--."},   {'h', "...."},  {'i', ".."},    {'j', ".---"},
    {'k', "-.-"},   {'l', ".-.."},  {'m', "--"},    {'n', "-."},    {'o', "---"},
    {'p', ".--."},  {'q', "--.-"},  {'r', ".-."},   {'s', "..."},   {'t', "-"},
    {'u', "..-"},   {'v', "...-"},  {'w', ".--"},   {'x', "-..-"},  {'y', "-.--"},
    {'z', "--.."},  {'0', "-----"}, {'1', ".----"}, {'2', "..---"}, {'3', "...--"},
    {'4', "....-"}, {'5', "....."}, {'6', "-...."}, {'7', "--..."}, {'8', "---.."},
    {'9', "----."}, {'/', "-..-."}}};

// The Morse code of one character of ID_CHARS (lower case), or no value.
constexpr std::optional<std::string_view> morse_code(char c) {
    for (const auto& [ch, code] : MORSE)
        if (ch == c) return code;
    return std::nullopt;
}

// ---------------------------------------------------------------- clips

namespace detail {
const std::filesystem::path& audio_dir();
}
// The folder "audio" beside the tonecodec library file, as an absolute path: one clip per
// callsign character ("<char>.wav") and the website clip.
inline const std::filesystem::path& AUDIO_DIR = detail::audio_dir();
inline constexpr std::string_view WEBSITE_CLIP = "website.wav";
inline constexpr double WEBSITE_SPEED = 1.5;
inline constexpr int WEBSITE_EVERY = 10;

// ---------------------------------------------------------------- receiver

// SYNC threshold at sensitivity 0, 0.5 and 1 (straight lines in between).
inline constexpr std::array<double, 3> SENSITIVITY_RANGE = {0.8, 0.55, 0.01};

// ---------------------------------------------------------------- direct messages

inline constexpr std::string_view DM_PREFIX = "dm";
inline constexpr int DM_ADDR_LEN = PATH_LEN - static_cast<int>(DM_PREFIX.size());  // 6
inline constexpr std::string_view _DM_ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace zelvo::tonecodec
