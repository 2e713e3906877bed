// The fake website of the network tests. main() makes a test CA and a server
// certificate with openssl, starts fake_site.py on 127.0.0.1 and runs the tests again in a
// fresh process whose environment points the website client at it (the client reads its
// settings when the library loads).
#pragma once

#include <string>
#include <vector>

#include "sitelink.hpp"

namespace fake_site {

// Replaces the answers: path -> {"status", "body", "body_hex", "repeat", "headers", "mode"}.
void set_routes(const zelvo::sitelink::Json& routes);
// The requests received since the last set_routes, oldest first.
std::vector<zelvo::sitelink::Json> requests();
// https://127.0.0.1:<port> of a server whose certificate comes from an unknown CA.
std::string other_ca_url();
// https://127.0.0.1:<port> of a port on which nothing listens.
std::string closed_url();

}  // namespace fake_site
