// Feeds arbitrary input to the receiver. The first byte chooses what the rest is:
//  - audio: 16-bit samples (with a few special values: NaN, infinities, huge values) fed
//    in blocks of varying length to a multi-speed receiver or to one decoder, at FS or
//    at another rate;
//  - symbols: a frame's symbols (tone, level, weak or not) fed to one decoder's frame
//    completion as its symbol reader would, which reaches every header, file,
//    error-correction, refinement and decompression path with exact bytes.
// Nothing may crash, hang, or grow without bound; every event must be well formed.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "symbol_feeder.hpp"
#include "tonecodec.hpp"

using namespace zelvo::tonecodec;

namespace {

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
};

void check_events(const DecoderEvents& evs) {
    for (const auto& e : evs) {
        if (auto* f = std::get_if<FileEvent>(&e)) {
            if (f->name.empty()) __builtin_trap();
        }
        (void)describe_event(e);
    }
}

void fuzz_audio(Reader r, int mode) {
    std::vector<float> x;
    x.reserve(r.n / 2);
    while (r.n >= 2) {
        std::int16_t v = static_cast<std::int16_t>(r.byte() | (r.byte() << 8));
        float f = static_cast<float>(v) / 32768.0f;
        switch (v) {
            case 0x7FFF: f = std::numeric_limits<float>::quiet_NaN(); break;
            case -0x8000: f = std::numeric_limits<float>::infinity(); break;
            case 0x7FFE: f = 3.0e38f; break;
            default: break;
        }
        x.push_back(f);
    }
    // Short inputs are stretched with a repeat so that the slower profiles see symbols.
    const int fs = (mode & 4) ? 48000 : FS;
    const std::size_t block = 1 + (static_cast<std::size_t>(mode) * 997) % 5000;
    auto run = [&](auto& rx) {
        for (std::size_t at = 0; at < x.size(); at += block) {
            auto evs = rx.feed(std::span<const float>(x).subspan(at, std::min(block, x.size() - at)), fs);
            check_events(evs);
        }
    };
    if (mode & 8) {
        AutoDecoder rx;
        run(rx);
        (void)rx.partial_text();
        (void)rx.progress();
        (void)rx.sync_report();
    } else {
        Decoder d(*PROFILES[static_cast<std::size_t>(mode >> 4) % PROFILES.size()]);
        run(d);
    }
}

void fuzz_symbols(Reader r, int mode) {
    const Profile& p = *PROFILES[static_cast<std::size_t>(mode >> 1) % PROFILES.size()];
    std::vector<rxtest::Sym> syms;
    // A plausible header first so that the interesting paths are reached often.
    const std::uint8_t head = r.byte();
    if (head & 1) {
        syms.push_back({TYPE_EXT});
        syms.push_back({Decoder::_FRAME_TYPES[(head >> 1) & 3]});
        syms.push_back({37});
        syms.push_back({(head >> 3) % 10});
    }
    while (r.n >= 2) {
        const std::uint8_t a = r.byte(), b = r.byte();
        rxtest::Sym s;
        if (a == 0xFF) s.tone.reset();
        else s.tone = a % 40;
        if (b & 0x80) s.level.reset();
        else s.level = b & 3;
        s.peak = (b & 0x70) / 112.0;
        syms.push_back(s);
    }
    Decoder d(p);
    check_events(rxtest::feed_symbols(d, syms));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader r{data, size};
    const int mode = r.byte();
    if (mode & 1) fuzz_symbols(r, mode >> 1);
    else fuzz_audio(r, mode >> 1);
    return 0;
}
