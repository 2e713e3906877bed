// The program entry of ZELVO-Relay.
#include "relayhouse.hpp"

namespace zelvo::relayhouse {

void main(const answerbox::MainOptions& options) {
    // Hands answerbox::run a factory that wraps each ServerOptions it gets into RelayOptions and
    // builds the relay Server from them.
    answerbox::run([](answerbox::ServerOptions o) { return std::make_unique<Server>(RelayOptions{.server = std::move(o)}); },
                   options);
}

}  // namespace zelvo::relayhouse

extern "C" void zelvo_main() {
    zelvo::relayhouse::main();
}
