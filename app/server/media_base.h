#pragma once
// The media server's base URL, "http://127.0.0.1:{port}/{token}/", or the
// empty text while the server is not up. Thread-safe.

#include <string>

namespace app {

std::string media_base();
void set_media_base(std::string);

}  // namespace app
