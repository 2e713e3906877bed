// The appearance switch: dark or light, sleek or legacy, applied to the running window.
#include <algorithm>

#include "stationdesk.hpp"

namespace zelvo::desk {

using Json = nlohmann::ordered_json;

void App::on_appearance() {
    const std::string theme = dark_mode.to_bool() ? "dark" : "light";
    std::string chosen = to_lower(look.str());
    if (std::find(LOOKS.begin(), LOOKS.end(), chosen) == LOOKS.end()) chosen = std::string(DEFAULT_LOOK);
    // The preference is stored before anything is restyled; a failed save keeps it for this run.
    try {
        sitelink::update_state(
            [&](Json& state) {
                state["theme"] = theme;
                state["look"] = chosen;
            },
            opts_.state_path);
    } catch (const std::exception&) {
    }
    restyle(theme, chosen);
}

void App::restyle(std::string theme, std::string look_name) {
    const CurrentLook in_force = current_look();
    if (theme.empty()) theme = in_force.theme;
    if (look_name.empty()) look_name = in_force.look;
    apply_style(tk, theme, look_name);
    if (message.valid()) style_log(message);
    if (smessage.valid()) style_log(smessage);
    for (const auto& box : logs) style_log(box);
    if (notes_box.valid()) style_log(notes_box);
    _style_notes();
    const Palette p = palette();
    if (map_view) map_view->restyle(p);
    for (const auto& page : _scrolls) page->canvas().configure({"-background", p["bg"]});
    id_label_bg = p["bg"];
    id_label.configure({"-background", id_label_bg, "-foreground", p["fg"]});
    tick_id();
    update_info();
}

}  // namespace zelvo::desk
