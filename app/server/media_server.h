#pragma once
// The local media server: HTTP/1.1 over TLS on 127.0.0.1, one request per
// connection, every URL below media_base(). The certificate is the one of
// media_tls.h, which the web view trusts for that host; an https page can
// therefore fetch from it. Routes are the served files and project clips
// (file_routes.h) and the streams of playback clips.

#include <chrono>
#include <string>

namespace asio {
class io_context;
class thread_pool;
}  // namespace asio

namespace app {

struct MediaServerTimes {
    // From accepting a connection to the end of its request head, the TLS
    // handshake included; an idle connection is closed after it.
    std::chrono::milliseconds head{30'000};
    // While an answer is written: how long the client may take no bytes
    // before the connection is closed (a reader that stopped reading).
    std::chrono::milliseconds send{60'000};
    // After the answer: how long what the client still sends is read and
    // dropped, so that closing never resets the connection over unread bytes.
    std::chrono::milliseconds drain{5'000};
};

// The media server's own event loop: one thread, started on first use and
// run for the life of the process. A connection's steps then never hop
// between threads, as they did on the shared task threads.
asio::io_context& media_server_loop();

// Spawns the listener task on io and drops its handle: it raises the
// process's open-file limit, binds a port the system picks, fills
// media_base(), then accepts connections for the rest of the process; a
// failed set-up (the certificate included) ends it quietly and media_base()
// stays empty. Connections run on io; opening and reading files runs on
// blocking. Both must outlive the process's last connection. site_origin is
// named in every answer's Access-Control-Allow-Origin.
void spawn_media_listener_task(asio::io_context& io, asio::thread_pool& blocking, std::string site_origin,
                               MediaServerTimes times = {});

}  // namespace app
