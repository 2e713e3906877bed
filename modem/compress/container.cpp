// The lossless half of the module: the container, its five methods and their
// bounded decoders.
#include "squeeze.hpp"

#include "zelvocommon.hpp"

#include <algorithm>
#include <bzlib.h>
#include <climits>
#include <cstdint>
#include <lzma.h>
#include <stdexcept>
#include <zlib.h>

namespace zelvo::squeeze {

const std::string_view ZDICT =
    "the and that have for not with you this but his from they say her she will one all "
    "would there their what out if about who get which go me when make can like time no "
    "just him know take people into year your good some could them see other than then "
    "now look only come its over think also back after use two how our work first well "
    "way even new want because any these give day most us is are was were been being has "
    "had do does did am can may might must shall should where why here today tonight "
    "tomorrow yesterday morning afternoon evening hello thanks thank you please sorry "
    "okay yes message file received sent signal report weather radio station antenna "
    "power watts frequency band mhz khz repeater simplex copy roger over out cq de qth "
    "qsl qso qrz qrm qrn qsb qrp qrt qrv qsy 73 88 best regards good morning evening "
    "night how are you doing fine rst 599 59 name location county state grid locator "
    "callsign operator rig contact contest net check in checking schedule meeting "
    "tonight at pm am utc local time date home portable mobile base tower hill mountain "
    "river lake road street city town north south east west left right up down high low "
    "strong weak clear noisy static fade fading rough conditions test testing this is a "
    "test of the message from to on in of it be as by or an at so we he my up do go no "
    "korvan qxqx n0call ";

namespace {

// Output of a bounded decoder. A decoder runs against a sink that hands out room piece
// by piece and reports none once it is full; the decoder then stops.
//
// Decoding runs at most twice. The first pass writes into a buffer sized from the
// input; when the output turns out larger, that pass goes on counting (its buffer is
// reused as scratch) up to max_bytes + 1, and a second pass decodes into a string of
// exactly the counted size. So the output is never held twice and a refused bomb costs
// no more than the first buffer: memory stays at about the result plus one buffer.
class Sink {
public:
    // Room for the decoder; empty when the sink is full.
    virtual std::size_t room() = 0;
    virtual char* at() = 0;
    virtual void commit(std::size_t n) = 0;

protected:
    ~Sink() = default;
};

class CountingSink final : public Sink {
public:
    CountingSink(std::size_t max_bytes, std::size_t input_size)
        : limit_(max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1),
          buf_(std::min(limit_, std::clamp<std::size_t>(input_size * 4, 65536, FIRST_MAX)), '\0') {}
    std::size_t room() override {
        if (total_ >= limit_) return 0;
        if (pos_ == buf_.size()) {
            pos_ = 0;  // from here on only counted: the buffer is scratch
            spilled_ = true;
        }
        return std::min(buf_.size() - pos_, limit_ - total_);
    }
    char* at() override { return buf_.data() + pos_; }
    void commit(std::size_t n) override {
        pos_ += n;
        total_ += n;
    }
    std::size_t total() const { return total_; }
    bool spilled() const { return spilled_; }
    // The whole output, when it fitted the first buffer.
    std::string take() {
        buf_.resize(total_);
        return std::move(buf_);
    }

private:
    // The first buffer grows with the input but never past this.
    static constexpr std::size_t FIRST_MAX = std::size_t(4) << 20;
    std::size_t limit_;
    std::string buf_;
    std::size_t pos_ = 0, total_ = 0;
    bool spilled_ = false;
};

class ExactSink final : public Sink {
public:
    explicit ExactSink(std::size_t size) : buf_(size, '\0') {}
    std::size_t room() override { return buf_.size() - pos_; }
    char* at() override { return buf_.data() + pos_; }
    void commit(std::size_t n) override { pos_ += n; }
    std::string take() {
        buf_.resize(pos_);
        return std::move(buf_);
    }

private:
    std::string buf_;
    std::size_t pos_ = 0;
};

// Runs `decode(data, sink)` as described above. No value when the output would be
// larger than max_bytes.
template <class Decode>
std::optional<std::string> decode_bounded(std::string_view data, std::size_t max_bytes, Decode decode) {
    std::size_t total = 0;
    {
        CountingSink first(max_bytes, data.size());
        decode(data, static_cast<Sink&>(first));
        if (first.total() > max_bytes) return std::nullopt;
        if (!first.spilled()) return first.take();
        total = first.total();
    }
    ExactSink exact(total);
    decode(data, static_cast<Sink&>(exact));
    return exact.take();
}

// Pieces of at most UINT_MAX bytes for the libraries that count in unsigned int.
unsigned int chunk(std::size_t left) { return unsigned(std::min<std::size_t>(left, UINT_MAX)); }

std::string deflate_with(std::string_view raw, std::string_view zdict, int mem_level) {
    z_stream s{};
    if (deflateInit2(&s, 9, Z_DEFLATED, -15, mem_level, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    struct End { z_stream* s; ~End() { deflateEnd(s); } } end{&s};
    if (!zdict.empty() &&
        deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(zdict.data()), uInt(zdict.size())) != Z_OK)
        throw InternalError("deflate refused the preset dictionary");
    std::string out(std::max<std::size_t>(64, raw.size() / 2), '\0');
    std::size_t in_pos = 0, out_pos = 0;
    for (;;) {
        if (out_pos == out.size()) out.resize(out.size() * 2);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data() + in_pos));
        s.avail_in = chunk(raw.size() - in_pos);
        s.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
        s.avail_out = chunk(out.size() - out_pos);
        unsigned in_before = s.avail_in, out_before = s.avail_out;
        bool last = in_pos + in_before == raw.size();
        int rc = ::deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
        in_pos += in_before - s.avail_in;
        out_pos += out_before - s.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::bad_alloc();
    }
    out.resize(out_pos);
    return out;
}

std::optional<std::string> bzip2_encode(std::string_view raw) {
    // bzip2 never grows data by more than 1 % plus 600 bytes.
    std::string out(raw.size() + raw.size() / 100 + 601, '\0');
    if (raw.size() > UINT_MAX || out.size() > UINT_MAX) return std::nullopt;
    unsigned int out_len = unsigned(out.size());
    int rc = BZ2_bzBuffToBuffCompress(out.data(), &out_len, const_cast<char*>(raw.data()),
                                      unsigned(raw.size()), 9, 0, 0);
    if (rc != BZ_OK) return std::nullopt;
    out.resize(out_len);
    return out;
}

// Decodes one bzip2 stream into `out` until the stream ends, the input runs out (a
// stream cut short) or `out` is full.
void bzip2_run(std::string_view data, Sink& out) {
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw std::bad_alloc();
    struct End { bz_stream* s; ~End() { BZ2_bzDecompressEnd(s); } } end{&s};
    std::size_t in_pos = 0;
    for (;;) {
        std::size_t room = out.room();
        if (room == 0) break;
        s.next_in = const_cast<char*>(data.data() + in_pos);
        s.avail_in = chunk(data.size() - in_pos);
        s.next_out = out.at();
        s.avail_out = chunk(room);
        unsigned in_before = s.avail_in, out_before = s.avail_out;
        int rc = BZ2_bzDecompress(&s);
        in_pos += in_before - s.avail_in;
        out.commit(out_before - s.avail_out);
        if (rc == BZ_STREAM_END) break;
        if (rc != BZ_OK) throw std::runtime_error("corrupt bzip2 stream");
        if (s.avail_out > 0 && in_pos == data.size()) break;  // the stream was cut short
    }
}

// The one LZMA2 filter of the LZMA method: preset 9 with a 1 MiB dictionary.
struct LzmaFilters {
    lzma_options_lzma options{};
    lzma_filter chain[2];
    LzmaFilters() {
        if (lzma_lzma_preset(&options, 9)) throw InternalError("LZMA preset 9 is unknown");
        options.dict_size = 1u << 20;
        chain[0] = {LZMA_FILTER_LZMA2, &options};
        chain[1] = {LZMA_VLI_UNKNOWN, nullptr};
    }
};

std::optional<std::string> lzma_encode(std::string_view raw) {
    LzmaFilters f;
    std::string out(raw.size() + raw.size() / 64 + 1024, '\0');
    std::size_t out_pos = 0;
    if (lzma_raw_buffer_encode(f.chain, nullptr, reinterpret_cast<const uint8_t*>(raw.data()),
                               raw.size(), reinterpret_cast<uint8_t*>(out.data()), &out_pos,
                               out.size()) != LZMA_OK)
        return std::nullopt;
    out.resize(out_pos);
    return out;
}

void lzma_run(std::string_view data, Sink& out) {
    LzmaFilters f;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, f.chain) != LZMA_OK) throw std::bad_alloc();
    struct End { lzma_stream* s; ~End() { lzma_end(s); } } end{&s};
    s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    s.avail_in = data.size();
    for (;;) {
        std::size_t room = out.room();
        if (room == 0) break;
        s.next_out = reinterpret_cast<uint8_t*>(out.at());
        s.avail_out = room;
        lzma_ret rc = lzma_code(&s, LZMA_RUN);
        out.commit(room - s.avail_out);
        if (rc == LZMA_STREAM_END) break;
        if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) throw std::runtime_error("corrupt LZMA2 stream");
        if (s.avail_out > 0) break;  // all input used: the stream was cut short
    }
}

void inflate_run(std::string_view data, std::string_view zdict, Sink& out) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) throw std::bad_alloc();
    struct End { z_stream* s; ~End() { inflateEnd(s); } } end{&s};
    if (!zdict.empty() &&
        inflateSetDictionary(&s, reinterpret_cast<const Bytef*>(zdict.data()), uInt(zdict.size())) != Z_OK)
        throw InternalError("inflate refused the preset dictionary");
    std::size_t in_pos = 0;
    for (;;) {
        std::size_t room = out.room();
        if (room == 0) break;
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
        s.avail_in = chunk(data.size() - in_pos);
        s.next_out = reinterpret_cast<Bytef*>(out.at());
        s.avail_out = chunk(room);
        unsigned in_before = s.avail_in, out_before = s.avail_out;
        int rc = ::inflate(&s, Z_NO_FLUSH);
        in_pos += in_before - s.avail_in;
        out.commit(out_before - s.avail_out);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
            throw std::runtime_error(s.msg ? s.msg : "corrupt deflate stream");
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (s.avail_out > 0 && in_pos == data.size()) break;  // the stream was cut short
    }
}

}  // namespace

namespace detail {

std::string deflate(std::string_view raw, std::string_view zdict) {
    return deflate_with(raw, zdict, zdict.empty() ? 8 : 9);
}

std::string inflate(std::string_view data, std::string_view zdict, std::size_t max_bytes) {
    auto out = decode_bounded(data, max_bytes, [zdict](std::string_view d, Sink& sink) { inflate_run(d, zdict, sink); });
    if (!out) throw InvalidValue("too large");
    return std::move(*out);
}

std::optional<std::string> encode(std::string_view raw, int method) {
    switch (method) {
    case STORED: return std::string(raw);
    case DEFLATE: return deflate(raw);
    case DEFLATE_DICT: return deflate(raw, ZDICT);
    case BZIP2: return bzip2_encode(raw);
    case LZMA: return lzma_encode(raw);
    default: throw InternalError("encode: unknown method");
    }
}

}  // namespace detail

std::string pack(std::string_view raw, int kind) {
    int best_method = STORED;
    std::string best(raw);
    auto offer = [&](int method, std::optional<std::string> data) {
        if (data && data->size() < best.size()) {
            best_method = method;
            best = std::move(*data);
        }
    };
    bool compressible = true;
    if (raw.size() > PROBE_BYTES) {
        std::size_t probe = detail::deflate(raw.substr(0, PROBE_BYTES)).size();
        compressible = double(probe) < 0.97 * double(PROBE_BYTES);
    }
    if (!raw.empty() && compressible) {
        offer(DEFLATE, detail::deflate(raw));
        if (kind == KIND_TEXT || raw.size() < 8192) offer(DEFLATE_DICT, detail::deflate(raw, ZDICT));
        if (raw.size() >= 512 && raw.size() <= SKIP_ABOVE) {
            // Guarded: a failing bzip2 or LZMA2 encoder only removes its candidate.
            for (int method : {BZIP2, LZMA}) {
                try {
                    offer(method, detail::encode(raw, method));
                } catch (const std::exception&) {
                }
            }
        }
    }
    std::string out;
    out.reserve(best.size() + 2);
    out.push_back(char(kind));
    out.push_back(char(best_method));
    out += best;
    return out;
}

std::optional<Unpacked> unpack(std::string_view payload, std::size_t max_bytes) {
    if (payload.size() < 2) return std::nullopt;
    int kind = std::uint8_t(payload[0]);
    if (kind != KIND_FILE && kind != KIND_TEXT) return std::nullopt;
    std::string_view data = payload.substr(2);
    try {
        switch (std::uint8_t(payload[1])) {
        case STORED:
            if (data.size() > max_bytes) return std::nullopt;
            return Unpacked{kind, std::string(data)};
        case DEFLATE: return Unpacked{kind, detail::inflate(data, {}, max_bytes)};
        case DEFLATE_DICT: return Unpacked{kind, detail::inflate(data, ZDICT, max_bytes)};
        case BZIP2:
            if (auto out = decode_bounded(data, max_bytes, bzip2_run)) return Unpacked{kind, std::move(*out)};
            return std::nullopt;
        case LZMA:
            if (auto out = decode_bounded(data, max_bytes, lzma_run)) return Unpacked{kind, std::move(*out)};
            return std::nullopt;
        default: return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace zelvo::squeeze
