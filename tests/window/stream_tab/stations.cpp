/*
 * Carries transmissions between two test stations. run_until ticks each station in turn every 50
 * ms of the shared clock. Whenever a tick leaves audio in a host's on_air, play_out decodes it
 * with the fast-profile receiver and feeds the segments and end tones to the other tab. Because
 * the clock moves on by each transmission's length, the tabs' timed waits see real air time.
 */
#include "stations.hpp"

#include "tonecodec.hpp"

namespace streamtest {

Heard play_out(Station& from, Station& to, Clock& clock) {
    Heard heard;
    std::vector<float> audio = std::move(*from.host.on_air);
    from.host.on_air.reset();
    static const tonecodec::Profile* const profiles[] = {&tonecodec::XXXFAST};
    tonecodec::AutoDecoder rx(profiles);
    audio.resize(audio.size() + tonecodec::FS / 2, 0.0f);
    clock.t += double(audio.size()) / tonecodec::FS;
    to.host.busy_at = clock.t - 0.5;
    for (const auto& e : rx.feed(audio)) {
        if (const auto* f = std::get_if<tonecodec::FileEvent>(&e)) {
            std::optional<std::string_view> path;
            if (f->path) path = *f->path;
            // Segments whose path is not addressed to the receiving station's callsign are
            // skipped, including a missing path, for which tcp_for's result is not true.
            if (stream::tcp_for(path, to.host.call_sign) != true) continue;
            ++heard.segments;
            to.tab.on_file(f->name, std::string(f->data.begin(), f->data.end()), f->crc_ok, f->path);
        } else if (std::holds_alternative<tonecodec::EndToneEvent>(e)) {
            ++heard.end_tones;
            to.tab.on_end_tone();
        }
    }
    from.host.is_playing = false;
    if (from.tab.tx_pending) from.tab.after_send();
    return heard;
}

bool run_until(Station& a, Station& b, Clock& clock, const std::function<bool()>& done, double limit_s) {
    const double end = clock.t + limit_s;
    while (clock.t < end) {
        if (done()) return true;
        a.tab.tick();
        if (a.host.on_air) play_out(a, b, clock);
        b.tab.tick();
        if (b.host.on_air) play_out(b, a, clock);
        clock.t += 0.05;
    }
    return done();
}

}  // namespace streamtest
