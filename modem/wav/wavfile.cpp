/*
 * Reads and writes RIFF/WAVE files holding integer PCM samples, and converts those samples to and
 * from floats. find_data walks the chunk list through a read callback, so the same parsing serves
 * parse_wav, which works on bytes in memory, and WavReader, which seeks in an open stream.
 * read_wav_file loads a whole file and then parses it, while WavReader reads the data chunk in
 * frame-sized pieces after its constructor has placed the stream at the chunk's start. format_wav
 * writes a plain 44-byte PCM header, and the conversion helpers map samples between bytes and
 * floats.
 */
#include "wavfile.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

namespace zelvo::wav {
namespace {

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
// The KSDATAFORMAT_SUBTYPE_PCM GUID as stored: tag 1, then the fixed tail.
constexpr unsigned char PCM_SUBFORMAT[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Little-endian 16-bit read; the caller must make sure that bytes at and at + 1 exist.
std::uint16_t le16(std::string_view s, std::size_t at) {
    return std::uint16_t(std::uint8_t(s[at]) | std::uint8_t(s[at + 1]) << 8);
}

std::uint32_t le32(std::string_view s, std::size_t at) {
    return std::uint32_t(le16(s, at)) | std::uint32_t(le16(s, at + 2)) << 16;
}

// Writes the low 16 bits of v in little-endian order; higher bits are ignored.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

struct Format {
    int channels;
    int sample_width;
    std::uint32_t frame_rate;
};

// Accepts the plain PCM tag, or the extensible tag with the PCM subformat at byte 24. Channels are
// read at byte 2, the rate at byte 4 and the bits at byte 14, and the bits are rounded up to whole
// bytes: 12 bits give 2 bytes, 24 bits give 3.
Format parse_fmt(std::string_view body) {
    if (body.size() < 16) throw WavError("the WAV format chunk is too short");
    std::uint16_t tag = le16(body, 0);
    if (tag == FORMAT_EXTENSIBLE) {
        if (body.size() < 40 || std::memcmp(body.data() + 24, PCM_SUBFORMAT, 16) != 0)
            throw WavError("the WAV file does not hold integer PCM samples");
    } else if (tag != FORMAT_PCM) {
        throw WavError("the WAV file does not hold integer PCM samples (format " +
                       std::to_string(tag) + ")");
    }
    Format f{le16(body, 2), (le16(body, 14) + 7) / 8, le32(body, 4)};
    if (f.channels == 0) throw WavError("the WAV file has no channels");
    if (f.sample_width == 0) throw WavError("the WAV file has a sample width of 0 bits");
    if (f.frame_rate == 0) throw WavError("the WAV file has a frame rate of 0");
    return f;
}

}  // namespace

namespace {

// Where the data chunk lies and the format that goes with it.
struct DataChunk {
    Format format;
    std::uint64_t offset;  // of its first byte in the file
    std::uint64_t bytes;   // whole frames as announced, of them the bytes that are there
};

// The data chunk of a file of `size` bytes, read(pos, n) giving its n bytes from pos
// (fewer only past the end). Chunks are reached by their sizes, so only the headers and
// the format chunk are read, whatever the file's length.
template <class Read>
DataChunk find_data(std::uint64_t size, Read&& read) {
    // A file shorter than 12 bytes gets a short head and fails the RIFF test, so every later pass
    // starts with size >= pos.
    const auto head = read(0, 12);
    const std::string_view h(head);
    if (h.size() < 12 || h.substr(0, 4) != "RIFF") throw WavError("the file is not a RIFF file");
    if (h.substr(8, 4) != "WAVE") throw WavError("the file is not a WAVE file");
    // The RIFF size is not trusted: cut-off and still-growing files are common.
    std::uint64_t pos = 12;
    std::optional<Format> format;
    // The loop continues while a whole chunk header fits; pos never passes size, because a skip is
    // taken only when it fits.
    while (size - pos >= 8) {
        const auto chunk_head = read(pos, 8);
        const std::string_view id = std::string_view(chunk_head).substr(0, 4);
        const std::uint64_t chunk_size = le32(chunk_head, 4);
        pos += 8;
        // avail is the part of the chunk body that lies in the file, which is less than chunk_size
        // when the file is cut off.
        const std::uint64_t avail = std::min(chunk_size, size - pos);
        if (id == "fmt ") {
            // The format needs at most its first 40 bytes (the extensible layout).
            format = parse_fmt(read(pos, std::min<std::uint64_t>(avail, 40)));
        } else if (id == "data") {
            if (!format) throw WavError("the WAV data chunk comes before the format chunk");
            // The whole frames the chunk announces; of a file cut off before their end,
            // the bytes that are there.
            const std::uint64_t frame = std::uint64_t(format->channels) * std::uint64_t(format->sample_width);
            // For example, stereo 16-bit frames of 4 bytes and a chunk_size of 1003 announce 1000
            // bytes; if only 600 follow in the file, 600 is reported.
            return {*format, pos, std::min(chunk_size - chunk_size % frame, avail)};
        }
        // Chunks are padded to an even length.
        const std::uint64_t skip = chunk_size + (chunk_size & 1);
        // A chunk that runs past the end ends the search, which then throws for a missing data or
        // format chunk.
        if (skip > size - pos) break;
        pos += skip;
    }
    throw WavError(format ? "the WAV file has no data chunk" : "the WAV file has no format chunk");
}

[[noreturn]] void read_failed(const std::filesystem::path& path) {
    // When errno was not set, EIO is used so that the error never carries code 0.
    throw std::system_error(errno ? errno : EIO, std::generic_category(), path.string());
}

}  // namespace

Wav parse_wav(std::string_view file) {
    // The callback returns an empty view past the end and a shorter view near it, which is the
    // read contract find_data expects.
    const DataChunk d = find_data(file.size(), [&](std::uint64_t pos, std::uint64_t n) {
        return pos >= file.size() ? std::string_view() : file.substr(std::size_t(pos), std::size_t(n));
    });
    Wav wav;
    wav.channels = d.format.channels;
    wav.sample_width = d.format.sample_width;
    wav.frame_rate = d.format.frame_rate;
    // Copies only the data chunk's bytes into the Wav.
    wav.data.assign(file.substr(std::size_t(d.offset), std::size_t(d.bytes)));
    return wav;
}

// The stream is seeked to the end to learn the size, the data chunk is located, and the stream is
// then left at the data chunk's first byte for read().
WavReader::WavReader(const std::filesystem::path& path) : path_(path), in_(path, std::ios::binary) {
    if (!in_) read_failed(path_);
    in_.seekg(0, std::ios::end);
    const std::streamoff size = in_.tellg();
    if (size < 0) read_failed(path_);
    const DataChunk d = find_data(std::uint64_t(size), [&](std::uint64_t pos, std::uint64_t n) {
        std::string bytes(std::size_t(n), '\0');
        // A previous short read leaves eof or fail set, which would make the seek and read below
        // do nothing.
        in_.clear();
        in_.seekg(std::streamoff(pos));
        in_.read(bytes.data(), std::streamsize(n));
        if (in_.bad()) read_failed(path_);
        const auto got = std::uint64_t(std::max<std::streamsize>(in_.gcount(), 0));
        // The size measured at opening says how many bytes should exist from pos; getting fewer
        // means the file shrank after it was measured.
        if (got < std::min(n, std::uint64_t(size) - std::min(pos, std::uint64_t(size))))
            throw WavError("the WAV file became shorter while it was read");
        bytes.resize(std::size_t(got));
        return bytes;
    });
    channels_ = d.format.channels;
    sample_width_ = d.format.sample_width;
    frame_rate_ = d.format.frame_rate;
    // A trailing partial frame in the reported bytes is dropped by the integer division.
    frames_ = d.bytes / frame_bytes();
    in_.clear();
    in_.seekg(std::streamoff(d.offset));
    if (!in_) read_failed(path_);
}

// Requests past the end are cut to the frames left, so at the end this returns an empty string; a
// short read throws instead of returning part of a frame.
std::string WavReader::read(std::size_t frames) {
    const std::uint64_t n = std::min<std::uint64_t>(frames, frames_left());
    std::string bytes(std::size_t(n) * frame_bytes(), '\0');
    in_.read(bytes.data(), std::streamsize(bytes.size()));
    if (in_.bad()) read_failed(path_);
    if (std::size_t(in_.gcount()) != bytes.size()) throw WavError("the WAV file became shorter while it was read");
    read_ += n;
    return bytes;
}

Wav read_wav_file(const std::filesystem::path& path, std::size_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), path.string());
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) throw std::system_error(errno ? errno : EIO, std::generic_category(), path.string());
    // The size limit is checked before the file's bytes are allocated.
    if (std::uint64_t(size) > max_bytes)
        throw WavError("the WAV file is larger than " + std::to_string(max_bytes) + " bytes");
    in.seekg(0);
    std::string bytes(std::size_t(size), '\0');
    in.read(bytes.data(), size);
    bytes.resize(std::size_t(in.gcount()));  // a file that shrank meanwhile
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
    return parse_wav(bytes);
}

// Writes the fixed 44-byte layout: a RIFF header whose size is 36 plus the padded data length, a
// 16-byte plain PCM format chunk, then the data chunk.
std::string format_wav(const Wav& wav) {
    if (wav.channels < 1 || wav.channels > 0xFFFF)
        throw InvalidValue("A WAV file needs 1 to 65535 channels.");
    if (wav.sample_width < 1 || wav.sample_width > 4)
        throw InvalidValue("A WAV file needs 1 to 4 bytes per sample.");
    if (wav.frame_rate == 0) throw InvalidValue("A WAV file needs a frame rate above 0.");
    if (wav.data.size() > MAX_DATA_BYTES)
        throw InvalidValue("The audio is too long for a WAV file.");
    std::uint32_t data_size = std::uint32_t(wav.data.size());
    std::uint32_t padded = data_size + (data_size & 1);
    // channels * sample_width may be as large as 65535 * 4, but the block-align field below keeps
    // only its low 16 bits.
    std::uint32_t block = std::uint32_t(wav.channels * wav.sample_width);
    std::string out;
    out.reserve(44 + padded);
    out += "RIFF";
    put32(out, 36 + padded);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, FORMAT_PCM);
    put16(out, std::uint32_t(wav.channels));
    put32(out, wav.frame_rate);
    put32(out, std::uint32_t(std::uint64_t(wav.frame_rate) * block));  // wraps as RIFF does
    put16(out, block & 0xFFFF);
    put16(out, std::uint32_t(wav.sample_width * 8));
    out += "data";
    put32(out, data_size);
    out += wav.data;
    // An odd data length gets one pad byte, which the RIFF size counts and the data size does not.
    if (data_size & 1) out.push_back('\0');
    return out;
}

void write_wav_file(const std::filesystem::path& path, const Wav& wav) {
    write_file_atomic(path, format_wav(wav));
}

// 8-bit samples are unsigned and centred on 128, giving -1 to 127/128; 16- and 32-bit samples are
// signed little-endian values divided by 2^15 and 2^31. A trailing partial sample is ignored, and
// any other width throws.
std::vector<float> to_float(std::string_view pcm, int sample_width) {
    const auto* p = reinterpret_cast<const unsigned char*>(pcm.data());
    std::size_t n = pcm.size() / std::size_t(std::max(sample_width, 1));
    std::vector<float> out(n);
    switch (sample_width) {
    case 1:
        for (std::size_t i = 0; i < n; ++i) out[i] = (float(p[i]) - 128.0f) / 128.0f;
        break;
    case 2:
        for (std::size_t i = 0; i < n; ++i)
            out[i] = float(double(std::int16_t(p[2 * i] | p[2 * i + 1] << 8)) / 32768.0);
        break;
    case 4:
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t u = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 |
                              std::uint32_t(p[4 * i + 2]) << 16 | std::uint32_t(p[4 * i + 3]) << 24;
            out[i] = float(double(std::int32_t(u)) / 2147483648.0);
        }
        break;
    default:
        throw InternalError("to_float: sample width must be 1, 2 or 4 bytes");
    }
    return out;
}

// Each frame's channels are averaged in double; a trailing partial frame is dropped.
std::vector<float> mix_to_mono(std::span<const float> interleaved, int channels) {
    check(channels >= 1, "mix_to_mono: channels must be at least 1");
    if (channels == 1) return {interleaved.begin(), interleaved.end()};
    std::size_t ch = std::size_t(channels);
    std::size_t frames = interleaved.size() / ch;
    std::vector<float> out(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (std::size_t c = 0; c < ch; ++c) sum += interleaved[f * ch + c];
        out[f] = float(sum / double(ch));
    }
    return out;
}

// NaN becomes 0; other values are clamped and scaled by 32767, and truncation rounds toward zero:
// 0.5 gives 16383, and -1.0 gives -32767, never -32768.
std::string to_pcm16(std::span<const float> samples) {
    std::string out;
    out.reserve(samples.size() * 2);
    for (float v : samples) {
        // In single precision, as the samples are held.
        float c = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
        put16(out, std::uint16_t(std::int16_t(std::trunc(c * 32767.0f))));
    }
    return out;
}

// Maps -1 to 1, 0 to 128 and 1 to 255 after clamping; a NaN becomes the midpoint, 128.
std::string to_pcm8(std::span<const float> samples) {
    std::string out(samples.size(), '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float v = std::isnan(samples[i]) ? 128.0f
                                         : std::clamp(samples[i] * 127.0f + 128.0f, 0.0f, 255.0f);
        out[i] = char(std::uint8_t(std::trunc(v)));
    }
    return out;
}

}  // namespace zelvo::wav
