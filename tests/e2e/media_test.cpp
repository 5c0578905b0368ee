// The https page of the test site reads local files from the media server on
// http://127.0.0.1 through URLs from qf_media_url.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/transfers/test_support.h"
#include "page_driver.h"

namespace app::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string media_url(const fs::path& file) {
    return ok(page("return await __QF_BRIDGE.invoke('qf_media_url', {path: " + json(file.string()).dump() + "});"));
}

// Disabled: WebKitGTK (2.50) refuses a fetch() from an https page to any
// http URL, loopback included ("[blocked] ... requested insecure content",
// then "Not allowed to request resource"); the request never leaves the web
// process. Its mixed-content check treats only secure schemes as secure, not
// loopback hosts, and the AllowRunningOfInsecureContent feature does not lift
// it. Media elements are not blocked (see the next test). Enable this once
// the media server is reachable from the page without mixed content.
TEST(PageMedia, DISABLED_FetchesARangeWithTheSiteOrigin) {
    wait_for_page();
    const fs::path clip = fs::path(QF_FIXTURE_DIR) / "clip.mp4";
    const std::string content = qf_test::read_file(clip);
    ASSERT_GT(content.size(), 5000u) << clip;
    std::string url = media_url(clip);

    json got = ok(page("const r = await fetch(" + json(url).dump() +
                       ", {headers: {Range: 'bytes=1000-4999'}, cache: 'no-store'});"
                       "const b = new Uint8Array(await r.arrayBuffer());"
                       "return {status: r.status, range: r.headers.get('Content-Range'),"
                       " type: r.headers.get('Content-Type'), bytes: Array.from(b)};"));
    EXPECT_EQ(got["status"], 206);
    EXPECT_EQ(got["range"], fmt::format("bytes 1000-4999/{}", content.size()));
    EXPECT_EQ(got["type"], "video/mp4");
    json expected = json::array();
    for (size_t i = 1000; i < 5000; ++i) expected.push_back(static_cast<unsigned char>(content[i]));
    EXPECT_TRUE(got["bytes"] == expected) << "the fetched bytes differ";
}

// A CORS-mode media element: it loads only if the server's cross-origin
// header names the site origin. WAV, because this machine's GStreamer has no
// H.264 or AAC decoder for clip.mp4.
TEST(PageMedia, PlaysALocalFileInAMediaElement) {
    wait_for_page();
    const fs::path file = fs::path(QF_FIXTURE_DIR) / "stereo_lr.wav";
    ASSERT_TRUE(fs::exists(file)) << file;
    std::string url = media_url(file);
    std::string base = ok(page("return await __QF_BRIDGE.invoke('qf_media_base');"));
    EXPECT_TRUE(url.starts_with(base + "f/")) << url;
    EXPECT_EQ(media_url(file), url);  // one id per path

    json got = ok(page(
        "const a = document.createElement('audio'); a.crossOrigin = 'anonymous'; a.muted = true;"
        "document.body.appendChild(a);"
        "const loaded = await new Promise((done) => {"
        "  a.onloadedmetadata = () => done('metadata');"
        "  a.onerror = () => done('error ' + (a.error && a.error.code));"
        "  a.src = " + json(url).dump() + "; });"
        "if (loaded !== 'metadata') return {loaded};"
        "await a.play();"
        "await new Promise((done) => { const t = setInterval(() => {"
        "  if (a.currentTime > 0.2 || a.ended) { clearInterval(t); done(); } }, 20); });"
        "const out = {loaded, duration: a.duration, played: a.currentTime > 0.2 || a.ended};"
        "a.pause(); a.remove(); return out;"));
    EXPECT_EQ(got["loaded"], "metadata") << got.dump();
    EXPECT_NEAR(got.value("duration", 0.0), 2.0, 0.01) << got.dump();
    EXPECT_EQ(got["played"], true) << got.dump();
}

}  // namespace
}  // namespace app::e2e
