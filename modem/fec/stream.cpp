// The interleaved stream and the length header.
#include "paritycode.hpp"
#include "rs_detail.hpp"

#include "zelvocommon.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace zelvo::paritycode {

using namespace detail;

namespace detail {

Layout::Layout(std::size_t plen_, int nsym_) : plen(plen_), nsym(nsym_) {
    check_nsym(nsym);
    k = MAX_N - nsym;
    full = plen / k;
    const std::size_t r = plen % k;
    blocks = full + (r ? 1 : 0);
    last_len = r ? static_cast<int>(r) + nsym : MAX_N;
    total = plen + static_cast<std::size_t>(nsym) * blocks;
}

std::vector<std::size_t> block_sizes(std::size_t plen, int nsym) {
    const Layout lay(plen, nsym);
    std::vector<std::size_t> sizes(lay.full, lay.k);
    if (lay.blocks > lay.full) sizes.push_back(lay.last_len - nsym);
    return sizes;
}

std::vector<std::int64_t> order(std::span<const std::size_t> lengths) {
    std::vector<std::int64_t> start(lengths.size());
    std::size_t sum = 0, longest = 0;
    for (std::size_t b = 0; b < lengths.size(); ++b) {
        start[b] = static_cast<std::int64_t>(sum);
        sum += lengths[b];
        longest = std::max(longest, lengths[b]);
    }
    std::vector<std::int64_t> table;
    table.reserve(sum);
    for (std::size_t i = 0; i < longest; ++i)
        for (std::size_t b = 0; b < lengths.size(); ++b)
            if (lengths[b] > i) table.push_back(start[b] + static_cast<std::int64_t>(i));
    return table;
}

}  // namespace detail

namespace {

// Blocks handled together by the batched kernels.
constexpr std::size_t CHUNK = 64;

}  // namespace

std::size_t block_count(std::size_t plen, int nsym) { return Layout(plen, nsym).blocks; }

std::size_t stream_bytes(std::size_t plen, int nsym) { return Layout(plen, nsym).total; }

std::size_t header_bytes(int parity) { return HEADER_DATA + static_cast<std::size_t>(parity); }

Bytes encode(std::span<const std::uint8_t> data, int nsym) {
    const Layout lay(data.size(), nsym);
    if (data.empty()) return {};
    Bytes out(lay.total);
    const auto gen = generator(nsym);
    const int k = lay.k;

    // Full blocks, CHUNK at a time: the data goes into the stream first, and the kernel reads
    // it back from there, since a stream row holds one byte position of consecutive blocks.
    std::array<const std::uint8_t*, MAX_N> rows;
    std::array<std::uint8_t*, MAX_N> par;
    for (std::size_t b0 = 0; b0 < lay.full; b0 += CHUNK) {
        const std::size_t w = std::min(CHUNK, lay.full - b0);
        for (int i = 0; i < k; ++i) {
            std::uint8_t* row = out.data() + lay.pos(i, b0);
            const std::uint8_t* src = data.data() + b0 * k + i;
            for (std::size_t x = 0; x < w; ++x) row[x] = src[x * k];
            rows[i] = row;
        }
        for (int c = 0; c < nsym; ++c) par[c] = out.data() + lay.pos(k + c, b0);
        parity_lanes(rows.data(), k, w, nsym, gen.data() + 1, par.data());
    }

    // The shortened last block on its own.
    if (lay.blocks > lay.full) {
        const std::size_t b = lay.blocks - 1;
        const int r = lay.last_len - nsym;
        std::array<std::uint8_t, MAX_N> cw{};
        std::copy_n(data.data() + lay.full * k, r, cw.begin());
        for (int i = 0; i < r; ++i) rows[i] = &cw[i];
        for (int c = 0; c < nsym; ++c) par[c] = &cw[r + c];
        parity_lanes(rows.data(), r, 1, nsym, gen.data() + 1, par.data());
        for (int i = 0; i < lay.last_len; ++i) out[lay.pos(i, b)] = cw[i];
    }
    return out;
}

namespace {

// Decodes blocks [b0, b0 + w) (all of one codeword length n) into result. Many blocks
// share one batched syndrome pass over the stream rows; a few are taken one by one.
class BlockDecoder {
public:
    BlockDecoder(const Layout& lay, std::span<const std::uint8_t> stream, const ErasureFlags& erased,
                 DecodeResult& result)
        : lay_(lay), stream_(stream), erased_(erased), result_(result),
          avail_(std::min(stream.size(), lay.total)) {}

    void run(std::size_t b0, std::size_t w) {
        const int n = static_cast<int>(lay_.block_len(b0));
        std::array<std::uint8_t, MAX_N> cw;
        std::array<std::uint8_t, 256> syn;
        if (w < BATCH_MIN) {
            for (std::size_t x = 0; x < w; ++x) {
                gather(b0 + x, n, cw.data());
                syndromes_block(cw.data(), n, lay_.nsym, syn.data());
                finish_block(b0 + x, n, cw.data(), syn.data());
            }
            return;
        }
        if (!batch_) batch_ = std::make_unique_for_overwrite<Batch>();
        auto& rows = batch_->rows;
        for (int i = 0; i < n; ++i) {
            const std::size_t p = lay_.pos(i, b0);
            if (p + w <= avail_) {
                rows[i] = stream_.data() + p;
            } else {
                // Bytes that never arrived are zero.
                std::uint8_t* pad = batch_->scratch.data() + i * CHUNK;
                for (std::size_t x = 0; x < w; ++x) pad[x] = p + x < avail_ ? stream_[p + x] : 0;
                rows[i] = pad;
            }
        }
        syndromes_lanes(rows.data(), n, w, lay_.nsym, batch_->synd.data());
        for (std::size_t x = 0; x < w; ++x) {
            for (int i = 0; i < n; ++i) cw[i] = rows[i][x];
            for (int j = 0; j < lay_.nsym; ++j) syn[j] = batch_->synd[j * w + x];
            finish_block(b0 + x, n, cw.data(), syn.data());
        }
    }

private:
    // Fewer blocks than this are cheaper one by one than in a batch.
    static constexpr std::size_t BATCH_MIN = 16;

    // The n received bytes of block b, zero where nothing arrived.
    void gather(std::size_t b, int n, std::uint8_t* cw) const {
        if (lay_.blocks == 1) {  // the stream is the codeword
            const std::size_t got = std::min<std::size_t>(avail_, n);
            std::memcpy(cw, stream_.data(), got);
            std::memset(cw + got, 0, n - got);
            return;
        }
        for (int i = 0; i < n; ++i) {
            const std::size_t p = lay_.pos(i, b);
            cw[i] = p < avail_ ? stream_[p] : 0;
        }
    }

    // Corrects block b (its received bytes cw and their syndromes) and stores its data.
    void finish_block(std::size_t b, int n, std::uint8_t* cw, const std::uint8_t* syn) {
        const int nsym = lay_.nsym;
        const int size = n - nsym;
        std::uint8_t* out = result_.data.data() + b * lay_.k;
        bool clean = true;
        for (int j = 0; j < nsym; ++j) clean &= syn[j] == 0;
        // Bytes that never arrived stand as zeros. More of them than the parity can restore
        // leave the block unknown, even when those zeros happen to form a codeword (as they
        // do when nothing of the block arrived).
        int lost = 0;
        if (avail_ < lay_.total)
            for (int i = 0; i < n; ++i) lost += lay_.pos(i, b) >= stream_.size();
        if (clean || lost > nsym) {
            if (lost > nsym) result_.ok = false;
            std::memcpy(out, cw, size);
            return;
        }
        std::array<int, MAX_N> erasures;
        int f = 0;
        if (erased_.present() || avail_ < lay_.total)
            for (int i = 0; i < n; ++i) {
                const std::size_t p = lay_.pos(i, b);
                if (p >= stream_.size() || (erased_.present() && p < avail_ && erased_[p])) erasures[f++] = i;
            }
        const auto fixed = correct({cw, std::size_t(n)}, {syn, std::size_t(nsym)},
                                   {erasures.data(), std::size_t(f)}, nsym);
        if (fixed)
            result_.corrected += *fixed;
        else
            result_.ok = false;
        std::memcpy(out, cw, size);
    }

    const Layout& lay_;
    std::span<const std::uint8_t> stream_;
    const ErasureFlags& erased_;
    DecodeResult& result_;
    const std::size_t avail_;
    // Buffers of the batched pass, made on first use and filled before they are read.
    struct Batch {
        std::array<const std::uint8_t*, MAX_N> rows;
        std::array<std::uint8_t, MAX_N * CHUNK> scratch;
        std::array<std::uint8_t, 254 * CHUNK> synd;
    };
    std::unique_ptr<Batch> batch_;
};

}  // namespace

DecodeResult decode(std::span<const std::uint8_t> stream, ErasureFlags erased, std::size_t plen, int nsym) {
    const Layout lay(plen, nsym);
    DecodeResult result;
    if (plen == 0) return result;
    // Fewer bytes than the payload: the blocks together lost more than their parity can
    // restore, so some block is beyond repair. The best-effort payload is still made, unless
    // the announced size is more than twice what arrived: then nothing of that size is made.
    if (stream.size() < plen && plen - stream.size() > stream.size()) {
        result.ok = false;
        return result;
    }
    result.data.resize(plen);
    const std::size_t avail = std::min(stream.size(), lay.total);
    if (erased.present() && erased.size() < avail) {
        // Without a flag for every byte nothing can be trusted to the corrector.
        for (std::size_t b = 0; b < lay.blocks; ++b)
            for (std::size_t i = 0; i < lay.block_data(b); ++i) {
                const std::size_t p = lay.pos(i, b);
                result.data[b * lay.k + i] = p < avail ? stream[p] : 0;
            }
        result.ok = false;
        return result;
    }
    BlockDecoder dec(lay, stream, erased, result);
    for (std::size_t b0 = 0; b0 < lay.full; b0 += CHUNK) dec.run(b0, std::min(CHUNK, lay.full - b0));
    if (lay.blocks > lay.full) dec.run(lay.blocks - 1, 1);
    return result;
}

Bytes encode_header(std::int64_t plen, int parity) {
    if (parity < 1 || parity > MAX_N - HEADER_DATA)
        throw InvalidValue("The number of header parity bytes must be 1 to 251.");
    if (plen < 0 || plen > 0xFFFFFFFFLL) throw std::out_of_range("The payload length must be 0 to 4294967295 bytes.");
    const auto v = static_cast<std::uint32_t>(plen);
    const std::uint8_t msg[HEADER_DATA] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                                           std::uint8_t(v)};
    return encode_blocks(msg, 1, parity);
}

std::optional<std::uint32_t> decode_header(std::span<const std::uint8_t> raw, ErasureFlags erased, int parity) {
    if (parity < 1 || parity > MAX_N - HEADER_DATA)
        throw InvalidValue("The number of header parity bytes must be 1 to 251.");
    const std::size_t n = header_bytes(parity);
    if (raw.size() < n) return std::nullopt;
    if (erased.present() && erased.size() < n) return std::nullopt;
    std::array<std::uint8_t, MAX_N> cw{};
    std::copy_n(raw.begin(), n, cw.begin());
    std::array<int, MAX_N> erasures;
    std::size_t f = 0;
    if (erased.present())
        for (std::size_t i = 0; i < n; ++i)
            if (erased[i]) erasures[f++] = static_cast<int>(i);
    const auto synd = syndromes({cw.data(), n}, 1, parity);
    if (std::any_of(synd.begin(), synd.end(), [](std::uint8_t s) { return s != 0; })) {
        if (!correct({cw.data(), n}, synd, {erasures.data(), f}, parity)) return std::nullopt;
    }
    return (std::uint32_t(cw[0]) << 24) | (std::uint32_t(cw[1]) << 16) | (std::uint32_t(cw[2]) << 8) | cw[3];
}

}  // namespace zelvo::paritycode
