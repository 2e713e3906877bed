// The lossy step by kind of file, and the preparation of a file for a mode.
#include "squeeze.hpp"

#include "zelvocommon.hpp"

namespace zelvo::squeeze {
namespace {

// Suffixes are matched against the lower-cased name, so ".TXT" and ".Jpg" count as well.
constexpr std::string_view TEXT_TYPES[] = {".txt", ".md", ".log", ".csv", ".ini", ".cfg", ".text", ".tsv"};
constexpr std::string_view IMAGE_TYPES[] = {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".tif", ".tiff"};
constexpr std::string_view NOT_SMALLER = " (not smaller, kept the original)";
// The most bytes a file frame's name holds.
constexpr std::size_t MAX_NAME_BYTES = 255;

// N is deduced from the array, so a suffix added to either list needs no other change.
template <std::size_t N>
bool ends_with_any(std::string_view name, const std::string_view (&suffixes)[N]) {
    for (auto s : suffixes)
        if (name.ends_with(s)) return true;
    return false;
}

// A reducer's result is used only when strictly shorter than the input.
LossyResult keep_if_smaller(std::string_view name, std::string_view data, LossyResult r) {
    // Equal length also keeps the original, so lossy_file never returns more bytes than it was
    // given.
    if (r.content.size() < data.size()) return r;
    return {std::string(name), std::string(data), r.note + std::string(NOT_SMALLER)};
}

LossyResult lossy_text_file(std::string_view name, std::string_view data, int level) {
    // Bytes that are not valid UTF-8 are passed on untouched rather than rewritten with U+FFFD by
    // lossy_text.
    if (!utf8_valid(data)) return {std::string(name), std::string(data), "no lossy step: not UTF-8 text"};
    // keep_lines is set, so the file's line feeds survive every level.
    return keep_if_smaller(name, data,
                           {std::string(name), lossy_text(data, level, true),
                            level == 1 ? "text tidied" : "text simplified"});
}

}  // namespace

LossyResult lossy_file(std::string_view name, std::string_view data, int level) {
    // The kind follows from the end of the name alone, never from the content.
    std::string lower = to_lower(name);
    // Any reducer error, such as an undecodable picture or a bad level, becomes a note, and the
    // name and content come back as passed.
    try {
        if (ends_with_any(lower, TEXT_TYPES)) return lossy_text_file(name, data, level);
        if (ends_with_any(lower, IMAGE_TYPES)) {
            if (!image_codec_available())
                return {std::string(name), std::string(data),
                        "no lossy step: images need the optional image codec"};
            return keep_if_smaller(name, data, detail::lossy_image(name, data, level));
        }
        if (lower.ends_with(".wav")) return keep_if_smaller(name, data, detail::lossy_wav(name, data, level));
    } catch (const std::exception& e) {
        return {std::string(name), std::string(data), "no lossy step (" + std::string(e.what()) + ")"};
    }
    return {std::string(name), std::string(data), "no lossy step for this kind of file"};
}

PreparedFile prepare_file(std::string_view name, std::string_view data, int mode) {
    CompressionInfo info;
    info.mode = mode;
    info.before = data.size();
    // Negative modes fall here too, so the file is sent as is with after equal to before.
    if (mode <= NONE) {
        info.after = data.size();
        return {std::string(name), std::string(data), info};
    }
    LossyResult current{std::string(name), std::string(data), {}};
    if (mode >= LOSSY_LIGHT) {
        // LOSSY_LIGHT (2) runs level 1 and LOSSY_STRONG (4) runs level 3.
        current = lossy_file(name, data, mode - 1);
        info.lossy = current.note;
        info.lossy_size = current.content.size();
    }
    // current.name may already end in ".png" when a picture became a palette PNG.
    std::string packed_name = current.name + std::string(COMP_SUFFIX);
    if (packed_name.size() <= MAX_NAME_BYTES) {
        std::string container = pack(current.content, KIND_FILE);
        // The container must save more than the suffix adds: with 1000 bytes of content, a
        // 994-byte container is sent (999 < 1000), but a 995-byte one is not.
        if (container.size() + COMP_SUFFIX.size() < current.content.size()) {
            info.packed = true;
            // Byte 1 of the container holds the method.
            info.method = std::uint8_t(container[1]);
            info.after = container.size();
            return {std::move(packed_name), std::move(container), info};
        }
    }
    info.after = current.content.size();
    return {std::move(current.name), std::move(current.content), info};
}

}  // namespace zelvo::squeeze
