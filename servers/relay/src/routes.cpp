// The relay's route table, the files beside the module and the service settings.
#include <dlfcn.h>

#include <cstdlib>

#include "relayhouse.hpp"
#include "tonecodec.hpp"

namespace zelvo::relayhouse {

namespace {

// Returns the variable's value only when it is set and non-empty, so an empty variable falls back
// exactly like an unset one.
std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

}  // namespace

const fs::path& module_dir() {
    static const fs::path dir = [] {
        Dl_info info{};
        // Asks the dynamic loader which file holds the function _today, so the directory is that
        // of the loaded module rather than of the host program; when that lookup or canonicalizing
        // the path fails, the current working directory is used instead.
        if (dladdr(reinterpret_cast<void*>(&_today), &info) && info.dli_fname) {
            std::error_code ec;
            fs::path lib = fs::canonical(info.dli_fname, ec);
            if (!ec) return lib.parent_path();
        }
        std::error_code ec;
        return fs::current_path(ec);
    }();
    return dir;
}

// Each generated function joins its name to the module directory once, on its first call, and
// returns a reference to that same path afterwards.
#define RELAY_FILE(fn, name)                               \
    const fs::path& fn() {                                 \
        static const fs::path p = module_dir() / (name);   \
        return p;                                          \
    }
RELAY_FILE(SETTINGS_FILE, answerbox::SETTINGS_NAME)
RELAY_FILE(DOCUMENT_FILE, DOCUMENT_NAME)
RELAY_FILE(USAGE_FILE, USAGE_NAME)
RELAY_FILE(SM_LOG_FILE, SM_LOG_NAME)
RELAY_FILE(GOOGLE_USAGE_FILE, GOOGLE_USAGE_NAME)
#undef RELAY_FILE

RelaySettings RelaySettings::from_environment() {
    RelaySettings s;
    s.chat_url = env_or("ZELVO_CHAT_URL", s.chat_url);
    s.search_url = env_or("ZELVO_SEARCH_URL", s.search_url);
    s.ca_file = env_or("ZELVO_CA_FILE", "");
    s.loopback_pages = env_or("ZELVO_RELAY_TEST_LOOPBACK", "") == "1";
    return s;
}

std::optional<std::string> route_for(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    static const std::pair<std::string_view, const char*> table[] = {
        {DOCUMENT_PATH, "document"}, {CHATGPT_PATH, "chatgpt"}, {SMPOST_PATH, "smpost"},
        {SMGET_PATH, "smget"},       {GOOGLE_PATH, "google"},
    };
    // Both the request path and every table entry go through clean_path, so a request matches a
    // route whenever the two clean to the same text, even if their raw spelling differs.
    const std::string p = tonecodec::clean_path(*path).text;
    for (const auto& [constant, kind] : table)
        if (tonecodec::clean_path(constant).text == p) return kind;
    return std::nullopt;
}

}  // namespace zelvo::relayhouse
