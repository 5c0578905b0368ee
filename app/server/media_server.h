#pragma once
// The local media server: plain HTTP/1.1 on 127.0.0.1, one request per
// connection, every URL below media_base(). Routes are the served files and
// project clips (file_routes.h) and the streams of playback clips.

#include <string>

namespace asio {
class io_context;
class thread_pool;
}  // namespace asio

namespace app {

// Spawns the listener task on io and drops its handle: it binds a port the
// system picks, fills media_base(), then accepts connections for the rest of
// the process; a failed set-up ends it quietly and media_base() stays empty.
// Connections run on io; opening and reading files runs on blocking. Both
// must outlive the process's last connection. site_origin is named in every
// answer's Access-Control-Allow-Origin.
void spawn_media_listener_task(asio::io_context& io, asio::thread_pool& blocking,
                               std::string site_origin);

}  // namespace app
