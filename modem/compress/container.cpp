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
// Buffers are reserved whole but filled a piece at a time, so no single step pays for
// clearing megabytes it does not use yet.
class Sink {
public:
    // Room for the decoder; empty when the sink is full.
    virtual std::size_t room() = 0;
    virtual char* at() = 0;
    virtual void commit(std::size_t n) = 0;

protected:
    ~Sink() = default;
    static constexpr std::size_t GROW = 65536;
    // Makes room past pos in buf, up to size bytes in all, a piece at a time.
    static std::size_t grow(std::string& buf, std::size_t pos, std::size_t size) {
        if (pos == buf.size() && buf.size() < size) buf.resize(std::min(size, buf.size() + GROW));
        return buf.size() - pos;
    }
};

class CountingSink final : public Sink {
public:
    CountingSink(std::size_t max_bytes, std::size_t input_size)
        : limit_(max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1),
          size_(std::min(limit_, std::clamp<std::size_t>(input_size * 4, 65536, FIRST_MAX))) {
        buf_.reserve(size_);
    }
    std::size_t room() override {
        if (total_ >= limit_) return 0;
        if (pos_ == size_) {
            pos_ = 0;  // from here on only counted: the buffer is scratch
            spilled_ = true;
        }
        return std::min(grow(buf_, pos_, size_), limit_ - total_);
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
    std::size_t size_;
    std::string buf_;
    std::size_t pos_ = 0, total_ = 0;
    bool spilled_ = false;
};

class ExactSink final : public Sink {
public:
    explicit ExactSink(std::size_t size) : size_(size) { buf_.reserve(size); }
    std::size_t room() override { return grow(buf_, pos_, size_); }
    char* at() override { return buf_.data() + pos_; }
    void commit(std::size_t n) override { pos_ += n; }
    std::string take() {
        buf_.resize(pos_);
        return std::move(buf_);
    }

private:
    std::size_t size_;
    std::string buf_;
    std::size_t pos_ = 0;
};

// One library call of a stream decoder: what it read and wrote, and whether the stream
// ended. A corrupt stream throws.
struct Call {
    std::size_t read = 0, wrote = 0;
    bool end = false;
};

class Stream {
public:
    virtual ~Stream() = default;
    virtual Call code(const char* in, std::size_t in_size, char* out, std::size_t room) = 0;
};

// Pieces of at most UINT_MAX bytes for the libraries that count in unsigned int.
unsigned int chunk(std::size_t left) { return unsigned(std::min<std::size_t>(left, UINT_MAX)); }

class Bzip2Stream final : public Stream {
public:
    Bzip2Stream() {
        if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) throw std::bad_alloc();
    }
    ~Bzip2Stream() override { BZ2_bzDecompressEnd(&s_); }
    Call code(const char* in, std::size_t in_size, char* out, std::size_t room) override {
        s_.next_in = const_cast<char*>(in);
        s_.avail_in = chunk(in_size);
        s_.next_out = out;
        s_.avail_out = chunk(room);
        unsigned in_before = s_.avail_in, out_before = s_.avail_out;
        int rc = BZ2_bzDecompress(&s_);
        Call c{in_before - s_.avail_in, out_before - s_.avail_out, rc == BZ_STREAM_END};
        if (rc != BZ_OK && rc != BZ_STREAM_END) throw std::runtime_error("corrupt bzip2 stream");
        return c;
    }

private:
    bz_stream s_{};
};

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

class LzmaStream final : public Stream {
public:
    LzmaStream() {
        LzmaFilters f;
        if (lzma_raw_decoder(&s_, f.chain) != LZMA_OK) throw std::bad_alloc();
    }
    ~LzmaStream() override { lzma_end(&s_); }
    Call code(const char* in, std::size_t in_size, char* out, std::size_t room) override {
        s_.next_in = reinterpret_cast<const uint8_t*>(in);
        s_.avail_in = in_size;
        s_.next_out = reinterpret_cast<uint8_t*>(out);
        s_.avail_out = room;
        lzma_ret rc = lzma_code(&s_, LZMA_RUN);
        Call c{in_size - s_.avail_in, room - s_.avail_out, rc == LZMA_STREAM_END};
        if (rc != LZMA_OK && rc != LZMA_BUF_ERROR && rc != LZMA_STREAM_END)
            throw std::runtime_error("corrupt LZMA2 stream");
        return c;
    }

private:
    lzma_stream s_ = LZMA_STREAM_INIT;
};

class InflateStream final : public Stream {
public:
    explicit InflateStream(std::string_view zdict) {
        if (inflateInit2(&s_, -15) != Z_OK) throw std::bad_alloc();
        if (!zdict.empty() &&
            inflateSetDictionary(&s_, reinterpret_cast<const Bytef*>(zdict.data()), uInt(zdict.size())) != Z_OK) {
            inflateEnd(&s_);
            throw InternalError("inflate refused the preset dictionary");
        }
    }
    ~InflateStream() override { inflateEnd(&s_); }
    Call code(const char* in, std::size_t in_size, char* out, std::size_t room) override {
        s_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        s_.avail_in = chunk(in_size);
        s_.next_out = reinterpret_cast<Bytef*>(out);
        s_.avail_out = chunk(room);
        unsigned in_before = s_.avail_in, out_before = s_.avail_out;
        int rc = ::inflate(&s_, Z_NO_FLUSH);
        Call c{in_before - s_.avail_in, out_before - s_.avail_out, rc == Z_STREAM_END};
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
            throw std::runtime_error(s_.msg ? s_.msg : "corrupt deflate stream");
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        return c;
    }

private:
    z_stream s_{};
};

std::unique_ptr<Stream> make_stream(int method, std::string_view zdict) {
    switch (method) {
    case DEFLATE: return std::make_unique<InflateStream>(std::string_view());
    case DEFLATE_DICT: return std::make_unique<InflateStream>(zdict);
    case BZIP2: return std::make_unique<Bzip2Stream>();
    case LZMA: return std::make_unique<LzmaStream>();
    default: throw InternalError("make_stream: unknown method");
    }
}

}  // namespace

// The two bounded passes described above over one stream, resumable: each run() call
// works until the stream's pass is over or its budget is spent.
class Unpacker::Pass {
public:
    enum class State { running, done, too_large };

    Pass(std::string_view data, std::size_t max_bytes, int method, std::string_view zdict)
        : data_(data), max_bytes_(max_bytes), method_(method), zdict_(zdict),
          first_(std::make_unique<CountingSink>(max_bytes, data.size())), stream_(make_stream(method, zdict)) {}

    // Throws on a corrupt stream.
    State run(std::size_t budget) {
        std::size_t out_left = budget;
        std::size_t in_left = std::max<std::size_t>(1, budget / 8);
        for (;;) {
            Sink& sink = first_ ? static_cast<Sink&>(*first_) : static_cast<Sink&>(*exact_);
            if (stream_over(sink, out_left, in_left)) {
                if (first_) {
                    if (first_->total() > max_bytes_) return State::too_large;
                    if (!first_->spilled()) {
                        out_ = first_->take();
                        return State::done;
                    }
                    const std::size_t total = first_->total();
                    first_.reset();
                    stream_.reset();
                    exact_ = std::make_unique<ExactSink>(total);
                    stream_ = make_stream(method_, zdict_);
                    in_pos_ = 0;
                    continue;
                }
                out_ = exact_->take();
                return State::done;
            }
            if (out_left == 0 || in_left == 0) return State::running;
        }
    }
    std::string take() { return std::move(out_); }

private:
    // Decodes into sink until the pass is over (true) or the budgets are spent (false).
    bool stream_over(Sink& sink, std::size_t& out_left, std::size_t& in_left) {
        while (out_left > 0) {
            std::size_t room = sink.room();
            if (room == 0) return true;
            const std::size_t rest = data_.size() - in_pos_;
            if (rest > 0 && in_left == 0) return false;
            room = std::min(room, out_left);
            const std::size_t in = std::min(rest, in_left);
            Call c = stream_->code(data_.data() + in_pos_, in, sink.at(), room);
            in_pos_ += c.read;
            in_left -= std::min(in_left, c.read);
            out_left -= c.wrote;
            sink.commit(c.wrote);
            if (c.end) return true;
            if (c.wrote < room && in_pos_ == data_.size()) return true;  // the stream was cut short
        }
        return false;
    }

    std::string_view data_;
    std::size_t max_bytes_;
    int method_;
    std::string_view zdict_;
    std::unique_ptr<CountingSink> first_;
    std::unique_ptr<ExactSink> exact_;
    std::unique_ptr<Stream> stream_;
    std::size_t in_pos_ = 0;
    std::string out_;
};

namespace {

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

}  // namespace

namespace detail {

std::string deflate(std::string_view raw, std::string_view zdict) {
    return deflate_with(raw, zdict, zdict.empty() ? 8 : 9);
}

std::string inflate(std::string_view data, std::string_view zdict, std::size_t max_bytes) {
    Unpacker::Pass pass(data, max_bytes, zdict.empty() ? DEFLATE : DEFLATE_DICT, zdict);
    if (pass.run(SIZE_MAX) == Unpacker::Pass::State::too_large) throw InvalidValue("too large");
    return pass.take();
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
    Unpacker u(payload, max_bytes);
    u.step(SIZE_MAX);
    return std::move(u).result();
}

Unpacker::Unpacker(std::string_view payload, std::size_t max_bytes) : max_bytes_(max_bytes) {
    if (payload.size() < 2) {
        status_ = Status::failed;
        return;
    }
    kind_ = std::uint8_t(payload[0]);
    method_ = std::uint8_t(payload[1]);
    data_ = payload.substr(2);
    if ((kind_ != KIND_FILE && kind_ != KIND_TEXT) || method_ > LZMA ||
        (method_ == STORED && data_.size() > max_bytes_))
        status_ = Status::failed;
}

Unpacker::~Unpacker() = default;
Unpacker::Unpacker(Unpacker&&) noexcept = default;
Unpacker& Unpacker::operator=(Unpacker&&) noexcept = default;

void Unpacker::fail() {
    status_ = Status::failed;
    pass_.reset();
    out_ = std::string();
}

Unpacker::Status Unpacker::step(std::size_t budget) {
    if (status_ != Status::running) return status_;
    budget = std::max<std::size_t>(1, budget);
    try {
        if (method_ == STORED) {
            // Copied a piece at a time as well.
            if (out_.capacity() < data_.size()) out_.reserve(data_.size());
            out_.append(data_.substr(out_.size(), budget));
            if (out_.size() == data_.size()) status_ = Status::done;
            return status_;
        }
        if (!pass_) pass_ = std::make_unique<Pass>(data_, max_bytes_, method_, ZDICT);
        switch (pass_->run(budget)) {
        case Pass::State::running: break;
        case Pass::State::too_large: fail(); break;
        case Pass::State::done:
            out_ = pass_->take();
            pass_.reset();
            status_ = Status::done;
            break;
        }
    } catch (const std::exception&) {
        fail();
    }
    return status_;
}

std::optional<Unpacked> Unpacker::result() && {
    if (status_ != Status::done) return std::nullopt;
    return Unpacked{kind_, std::move(out_)};
}

}  // namespace zelvo::squeeze
