// Theme and look in the shared state file of the website client.
#include "deskstyle.hpp"

#include "sitelink.hpp"

namespace zelvo::desk {

Prefs get_prefs() {
    try {
        return get_prefs(sitelink::load_state());
    } catch (...) {
        return get_prefs(nlohmann::ordered_json::object());
    }
}

void set_prefs(std::string_view theme, std::string_view look) {
    try {
        // Under the state file's lock, so that another writer's keys are never lost.
        sitelink::update_state([&](sitelink::Json& state) {
            state["theme"] = std::string(theme);
            state["look"] = std::string(look);
        });
    } catch (...) {
        // The choice then holds for this run only.
    }
}

}  // namespace zelvo::desk
