// Golden event lists: a fixed set of recordings (every profile, texts and files, error
// correction, spoken and Morse callsigns, the website clip, end tones, seeded noise) is
// decoded by the multi-speed receiver block by block and by each recording's own profile,
// and the full event lists must equal the stored ones in tests/modem/golden/. A change to
// the receiver that is meant to change them rewrites the file with ZELVO_GOLDEN_UPDATE=1;
// the difference then shows in review.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <sstream>

#include "rx_synth.hpp"
#include "tonecodec.hpp"
#include "tx/tx_fixture.hpp"

namespace zelvo::tonecodec {
namespace {

constexpr std::string_view CALL = "n0call";

const std::filesystem::path& golden_file() {
    static const std::filesystem::path f =
        std::filesystem::path(ZELVO_SOURCE_DIR) / "tests" / "modem" / "golden" / "receiver_events.txt";
    return f;
}

// A clip folder with short tone clips for the callsign's characters and a website clip
// of a few seconds of changing tones (something like speech for the receivers).
class Clips {
public:
    Clips() {
        testing::write_clips(dir_.path(), "n0cal", 0.15, 0.5);
        Audio site;
        for (int i = 0; i < 3 * FS; ++i) {
            const double t = double(i) / FS;
            const double f = 400 + 300 * std::sin(2 * std::numbers::pi * 1.3 * t);
            site.push_back(float(0.3 * std::sin(2 * std::numbers::pi * f * t) *
                                 (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * t))));
        }
        write_wav(dir_.path() / "website.wav", site);
    }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    testing::TempDir dir_;
};

TransmitOptions options(const Profile& p, const std::filesystem::path& clips) {
    TransmitOptions o;
    o.lead_in = 0.4;
    o.audio_dir = clips;
    o.end_tone_s = END_TONE_S;
    o.timing.profile = &p;
    o.timing.key_s = 0.5;
    o.timing.pause_s = 1.0;
    return o;
}

void append(Audio& out, const Audio& a, double gap_s) {
    out.insert(out.end(), a.begin(), a.end());
    out.resize(out.size() + static_cast<std::size_t>(gap_s * FS), 0.0f);
}

void noise(Audio& x, double rms, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0.0, rms);
    for (float& v : x) v = static_cast<float>(v + n(gen));
}

struct Recording {
    std::string name;
    Audio audio;
    const Profile* own = nullptr;  // also decoded by this profile's own decoder
    double sensitivity = 0.5;
};

std::string file_bytes(std::size_t n, int seed) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(char((i * 37 + seed * 11 + 5) & 0xff));
    return s;
}

std::vector<Recording> recordings(const std::filesystem::path& clips) {
    std::vector<Recording> out;
    int seed = 100;
    for (std::size_t i = 0; i < PROFILES.size(); ++i) {
        const Profile& p = *PROFILES[i];
        const bool slow = p.sym_s() > 0.2;
        // A message with the spoken callsign, the website clip and the end tone.
        {
            auto o = options(p, clips);
            Audio a = build_transmission(CALL, slow ? "hi 73" : "cq cq de n0call golden test", o).audio;
            a.resize(a.size() + 2 * FS, 0.0f);
            noise(a, 0.02, ++seed);
            out.push_back({p.name() + " text", std::move(a), &p});
        }
        // A file with error correction 0 to 2 (a small one in the slow profiles), Morse callsign.
        {
            auto o = options(p, clips);
            o.timing.fec = static_cast<int>(i % 3);
            o.timing.morse = true;
            o.timing.website = false;
            // The two refining profiles get bodies long enough for their second pass.
            const std::size_t size = slow ? 6 : p.refine() ? 600 : 120;
            Audio a = build_file_transmission(CALL, "g.bin", file_bytes(size, int(i)), o).audio;
            a.resize(a.size() + 2 * FS, 0.0f);
            noise(a, 0.03, ++seed);
            out.push_back({p.name() + " file fec" + std::to_string(o.timing.fec), std::move(a), &p});
        }
    }
    // A mix of the fast profiles back to back in louder noise: a compressed text, a server
    // path, a scrambled run, error-corrected texts, an identification frame.
    {
        Audio mix(static_cast<std::size_t>(2 * FS), 0.0f);
        const std::string packable =
            "the quick brown fox jumps over the lazy dog again and again, the quick brown fox";
        auto o = options(FAST, clips);
        o.timing.compress = 1;
        append(mix, build_transmission(CALL, packable, o).audio, 3);
        o = options(XFAST, clips);
        o.path = "ping";
        append(mix, build_transmission(CALL, "ping", o).audio, 2);
        o = options(XXFAST, clips);
        append(mix, build_transmission(CALL, "zzz " + std::string(60, 'a') + " run", o).audio, 1);
        o = options(AXFAST, clips);
        o.timing.fec = 3;
        append(mix, build_transmission(CALL, "level three on the amplitude profile", o).audio, 4);
        o = options(XXXFAST, clips);
        o.timing.fec = 4;
        o.timing.morse = true;
        append(mix, build_file_transmission(CALL, "m.bin", file_bytes(400, 3), o).audio, 2);
        o = options(NORMAL, clips);
        o.timing.id_data = true;
        append(mix, build_id_transmission(CALL, o).audio, 2);
        Audio weak = mix;
        noise(mix, 0.08, 7);
        out.push_back({"mix", mix, nullptr});
        out.push_back({"mix at sensitivity 0.8", mix, nullptr, 0.8});
        out.push_back({"mix at sensitivity 1", std::move(mix), nullptr, 1.0});
        // The same far weaker: damaged and lost frames.
        for (float& v : weak) v *= 0.4f;
        noise(weak, 0.12, 8);
        out.push_back({"weak mix", std::move(weak), nullptr});
    }
    // Noise alone, at the default and at the highest sensitivity.
    {
        Audio quiet(static_cast<std::size_t>(40 * FS), 0.0f);
        noise(quiet, 0.2, 9);
        out.push_back({"noise", quiet, nullptr});
        out.push_back({"noise at sensitivity 1", std::move(quiet), nullptr, 1.0});
    }
    return out;
}

std::string fixed3(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

// One line per event; scores rounded so that the last bits of a sum do not matter.
std::string line(const DecoderEvent& e) {
    if (auto* s = std::get_if<SyncEvent>(&e)) return "sync(" + fixed3(s->score) + ")";
    return describe_event(e);
}

template <class Rx>
std::string run(Rx& rx, const Audio& x, const std::function<std::string(std::size_t)>& extra) {
    std::string s;
    for (std::size_t at = 0; at < x.size(); at += 1200) {
        auto evs = rx.feed(std::span<const float>(x).subspan(at, std::min<std::size_t>(1200, x.size() - at)));
        for (std::size_t i = 0; i < evs.size(); ++i)
            s += "  " + std::to_string(at / 1200) + " " + line(evs[i]) + extra(i) + "\n";
    }
    return s;
}

std::string decode_all() {
    Clips clips;
    std::string out;
    for (const Recording& r : recordings(clips.path())) {
        AutoDecoder rx;
        rx.set_sensitivity(r.sensitivity);
        out += "## " + r.name + ": all profiles\n";
        out += run(rx, r.audio, [](std::size_t) { return std::string(); });
        if (r.own) {
            Decoder d(*r.own);
            d.set_sensitivity(r.sensitivity);
            out += "## " + r.name + ": own profile\n";
            out += run(d, r.audio, [&d](std::size_t i) {
                std::string s;
                if (auto q = d.event_quality.find(i); q != d.event_quality.end()) s += " q=" + fixed3(q->second);
                if (auto g = d.event_good.find(i); g != d.event_good.end()) s += " g=" + std::to_string(g->second);
                return s;
            });
        }
    }
    return out;
}

TEST(Golden, EveryRecordingGivesTheStoredEvents) {
    const std::string got = decode_all();
    if (std::getenv("ZELVO_GOLDEN_UPDATE")) {
        std::filesystem::create_directories(golden_file().parent_path());
        std::ofstream(golden_file(), std::ios::binary) << got;
        GTEST_SKIP() << "golden events written to " << golden_file();
    }
    std::ifstream in(golden_file(), std::ios::binary);
    ASSERT_TRUE(in) << "missing " << golden_file();
    std::stringstream want;
    want << in.rdbuf();
    // Compare section by section so that a failure names the recording.
    auto sections = [](const std::string& s) {
        std::vector<std::string> v;
        std::size_t at = 0;
        while (at < s.size()) {
            std::size_t next = s.find("\n## ", at);
            next = next == std::string::npos ? s.size() : next + 1;
            v.push_back(s.substr(at, next - at));
            at = next;
        }
        return v;
    };
    const auto a = sections(want.str()), b = sections(got);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i)
        EXPECT_EQ(i < b.size() ? b[i] : "", i < a.size() ? a[i] : "");
}

}  // namespace
}  // namespace zelvo::tonecodec
