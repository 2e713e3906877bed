// The HTML5 named character references, sorted by name (entity_table.cpp is generated).
#pragma once

#include <array>
#include <string_view>

namespace zelvo::relayhouse::detail {

struct NamedReference {
    std::string_view name;   // as written after "&", with its ";" when the name has one
    std::string_view value;  // UTF-8
};

extern const std::array<NamedReference, 2231> NAMED_REFERENCES;

}  // namespace zelvo::relayhouse::detail
