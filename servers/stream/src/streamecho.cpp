/*
 * Echo server on the stream host: each chunk of data received on a connection is logged by its
 * size and sent straight back.
 */
#include "streamecho.hpp"

namespace zelvo::streamecho {

void EchoServer::on_data(const stream::ConnPtr& conn, const stream::Bytes& data) {
    log_line("Echoing " + std::to_string(data.size()) + " byte(s) back.", "ok");
    send(conn, data);
}

void main(const answerbox::MainOptions& options) { streamhost::run<EchoServer>(options); }

}  // namespace zelvo::streamecho

extern "C" void zelvo_main() { zelvo::streamecho::main(); }
