// Stand-in preference access for builds without the website client: the defaults, and
// nothing stored.
#include "deskstyle.hpp"

namespace zelvo::desk {

Prefs get_prefs() { return get_prefs(nlohmann::ordered_json::object()); }

void set_prefs(std::string_view, std::string_view) {}

}  // namespace zelvo::desk
