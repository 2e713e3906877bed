// streamecho: the echo server on stream port 7, the program module of ZELVO-Mirror. Every
// byte received on a connection goes back on it.
#pragma once

#include "streamhost.hpp"

namespace zelvo::streamecho {

class EchoServer : public streamhost::Server2 {
public:
    explicit EchoServer(answerbox::ServerOptions options)
        : Server2(std::move(options), {7}, "ZELVO Server 2.0 echo server") {}
    void on_data(const stream::ConnPtr& conn, const stream::Bytes& data) override;
};

// The program entry: the echo server's window.
void main(const answerbox::MainOptions& options = {});

}  // namespace zelvo::streamecho

// The entry the launcher calls.
extern "C" void zelvo_main();
