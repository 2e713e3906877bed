// Heard contacts: the stations heard with a locator, kept in the state file, and the
// points the map draws for them.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "stationdesk.hpp"

namespace zelvo::desk {

using Json = nlohmann::ordered_json;

namespace {

Json contacts_json(const std::vector<std::pair<std::string, ContactRecord>>& contacts) {
    Json all = Json::object();
    for (const auto& [callsign, rec] : contacts) {
        Json hist = Json::array();
        for (const auto& h : rec.hist) hist.push_back(Json{{"loc", h.loc}, {"t", h.t}});
        all[callsign] = Json{{"loc", rec.loc}, {"t", rec.t}, {"hist", std::move(hist)}};
    }
    return all;
}

// The contacts in callsign order (by character codes).
std::vector<const std::pair<std::string, ContactRecord>*> by_callsign(
    const std::vector<std::pair<std::string, ContactRecord>>& contacts) {
    std::vector<const std::pair<std::string, ContactRecord>*> out;
    for (const auto& c : contacts) out.push_back(&c);
    std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return out;
}

chartview::MapContact point(const std::string& callsign, const std::string& loc, std::string note) {
    const auto [lat, lon] = tonecodec::locator_to_latlon(loc);
    return {callsign, lat, lon, std::move(note)};
}

}  // namespace

double App::wall_now() const {
    if (opts_.wall_clock) return opts_.wall_clock();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string App::_ago(double now, double t) {
    const double s = now - t > 0 ? now - t : 0.0;
    char buf[64];
    if (s < 3600) std::snprintf(buf, sizeof buf, "%.0f min ago", s / 60);
    else if (s < 172800) std::snprintf(buf, sizeof buf, "%.0f h ago", s / 3600);
    else std::snprintf(buf, sizeof buf, "%.0f days ago", s / 86400);
    return buf;
}

void App::_remember_contact(const std::string& cs, const std::string& loc) {
    if (cs.empty() || loc.empty()) return;
    const double t = wall_now();
    auto it = std::find_if(contacts.begin(), contacts.end(), [&](const auto& c) { return c.first == cs; });
    std::vector<ContactPoint> hist;
    if (it != contacts.end()) {
        hist = it->second.hist;
        // The station has moved: where it was enters the history with when it was last heard there.
        if (it->second.loc != loc) hist.push_back({it->second.loc, it->second.t});
    }
    std::erase_if(hist, [&](const ContactPoint& h) { return h.loc == loc; });
    if (hist.size() > std::size_t(MAX_HISTORY)) hist.erase(hist.begin(), hist.end() - MAX_HISTORY);
    if (it != contacts.end()) it->second = ContactRecord{loc, t, std::move(hist)};
    else contacts.emplace_back(cs, ContactRecord{loc, t, std::move(hist)});

    // At most MAX_CONTACTS stations: those heard longest ago go first (on equal times, the
    // one that came first). The others keep their order.
    if (contacts.size() > std::size_t(MAX_CONTACTS)) {
        std::vector<std::size_t> order(contacts.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return contacts[a].second.t < contacts[b].second.t; });
        std::vector<bool> drop(contacts.size(), false);
        for (std::size_t k = 0; k < contacts.size() - MAX_CONTACTS; ++k) drop[order[k]] = true;
        std::size_t i = 0;
        std::erase_if(contacts, [&](const auto&) { return drop[i++]; });
    }

    // A state file that cannot be written is no error: the whole list goes out at the next hearing.
    try {
        sitelink::update_state([&](Json& state) { state["contacts"] = contacts_json(contacts); }, opts_.state_path);
    } catch (const std::exception&) {
    }
    _refresh_map();
}

std::vector<chartview::MapContact> App::_contact_points() const {
    const double t = wall_now();
    std::vector<chartview::MapContact> out;
    for (const auto* c : by_callsign(contacts))
        out.push_back(point(c->first, c->second.loc, c->second.loc + "  (heard " + _ago(t, c->second.t) + ")"));
    return out;
}

std::vector<chartview::MapContact> App::_history_points() const {
    const double t = wall_now();
    std::vector<chartview::MapContact> out;
    for (const auto* c : by_callsign(contacts))
        for (const auto& h : c->second.hist)
            out.push_back(point(c->first, h.loc, h.loc + "  (earlier, heard " + _ago(t, h.t) + ")"));
    return out;
}

}  // namespace zelvo::desk
