// The https page of the test site reaches the media server (https on
// 127.0.0.1 with its own certificate, beside the test site's): fetch with
// ranges, media elements, and a Media Source player of the test's own that
// plays the streams of qf_play_open, decoded by the system's GStreamer.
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

TEST(PageMedia, FetchesARangeWithTheSiteOrigin) {
    wait_for_page();
    const fs::path clip = fs::path(QF_FIXTURE_DIR) / "clip.mp4";
    const std::string content = qf_test::read_file(clip);
    ASSERT_GT(content.size(), 5000u) << clip;
    std::string url = media_url(clip);
    EXPECT_TRUE(url.starts_with("https://127.0.0.1:")) << url;

    json got = ok(page("const r = await fetch(" + json(url).dump() +
                       ", {headers: {Range: 'bytes=100-199'}, cache: 'no-store'});"
                       "const b = new Uint8Array(await r.arrayBuffer());"
                       "return {status: r.status, range: r.headers.get('Content-Range'),"
                       " type: r.headers.get('Content-Type'), bytes: Array.from(b)};"));
    EXPECT_EQ(got["status"], 206);
    EXPECT_EQ(got["range"], fmt::format("bytes 100-199/{}", content.size()));
    EXPECT_EQ(got["type"], "video/mp4");
    json expected = json::array();
    for (size_t i = 100; i < 200; ++i) expected.push_back(static_cast<unsigned char>(content[i]));
    EXPECT_TRUE(got["bytes"] == expected) << "the fetched bytes differ";
    // The test site, trusted for the same host with its own certificate, still loads.
    EXPECT_EQ(ok(page("return (await fetch(location.href, {cache: 'no-store'})).status;")), 200);
}

// A CORS-mode media element: it loads only if the server's cross-origin
// header names the site origin.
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

// H.264 and AAC in a whole MP4, played to its end.
TEST(PageMedia, PlaysAWholeFileToItsEnd) {
    wait_for_page();
    std::string url = media_url(fs::path(QF_FIXTURE_DIR) / "clip.mp4");
    json got = ok(page(
        "const v = document.createElement('video'); v.crossOrigin = 'anonymous'; v.muted = true;"
        "document.body.appendChild(v);"
        "const out = await new Promise((done) => {"
        "  v.onended = () => done({ended: true});"
        "  v.onerror = () => done({error: v.error && v.error.code});"
        "  setTimeout(() => done({timedOut: true}), 60000);"
        "  v.src = " + json(url).dump() + "; v.play().catch((e) => done({play: String(e)})); });"
        "out.currentTime = v.currentTime; out.duration = v.duration; v.remove(); return out;",
        std::chrono::seconds(90)));
    EXPECT_EQ(got["ended"], true) << got.dump();
    EXPECT_NEAR(got.value("currentTime", 0.0), got.value("duration", -1.0), 0.05) << got.dump();
    EXPECT_NEAR(got.value("duration", 0.0), 4.0, 0.1) << got.dump();
}

// The page's player on Linux: the playlist, then init, then every segment
// appended in order to one SourceBuffer of the probe's "mime", played to the end.
const char* media_source_player = R"(
const opened = await __QF_BRIDGE.invoke('qf_play_open', {path: PATH, audio: AUDIO});
const base = opened.url.slice(0, -'index.m3u8'.length);
const get = async (name) => {
  const r = await fetch(base + name, {cache: 'no-store'});
  if (r.status !== 200) throw new Error(name + ': ' + r.status + ' ' + await r.text());
  return r;
};
const names = (await (await get('index.m3u8')).text()).split('\n').filter((l) => l.endsWith('.m4s'));
const mime = opened.info.mime;
if (!MediaSource.isTypeSupported(mime)) return {unsupported: mime};
const v = document.createElement('video'); v.muted = true; document.body.appendChild(v);
const ms = new MediaSource();
v.src = URL.createObjectURL(ms);
await new Promise((done) => ms.addEventListener('sourceopen', done, {once: true}));
const sb = ms.addSourceBuffer(mime);
let error = null;
v.addEventListener('error', () => { error = 'element ' + (v.error && v.error.code); });
sb.addEventListener('error', () => { error = 'source buffer'; });
const append = (bytes) => new Promise((done) => {
  sb.addEventListener('updateend', done, {once: true});
  sb.appendBuffer(bytes);
});
await append(await (await get('init.mp4')).arrayBuffer());
for (const name of names) {
  const bytes = await (await get(name)).arrayBuffer();
  if (!bytes.byteLength) return {error: 'listed but empty', at: name};
  await append(bytes);
  if (error) return {error, at: name};
}
ms.endOfStream();
const ended = await new Promise((done) => {
  v.onended = () => done(true);
  setTimeout(() => done(false), 60000);
  v.play().catch((e) => { error = 'play ' + e; done(false); });
});
const out = {ended, error, mime, currentTime: v.currentTime, duration: v.duration,
             probed: opened.info.duration_s, segments: names.length};
v.remove(); URL.revokeObjectURL(v.src);
return out;
)";

// One sound track per stream: this web view's Media Source fails a
// SourceBuffer with two (MEDIA_ERR_SRC_NOT_SUPPORTED once the second plays),
// so the MXF's two mono tracks come as one stereo track ("stereo").
TEST(PageMedia, MediaSourcePlaysEveryStreamToItsEnd) {
    wait_for_page();
    struct Case {
        const char* name;
        json audio;
    };
    // blackstart and flashes: length-prefixed pictures whose first unit's length
    // reads as a start code; keys.ts: key pictures two pictures before a window
    // and windows without any; bframes.mkv: B-pictures without decode times.
    for (const Case& c : {Case{"clip.mp4", nullptr}, Case{"camera.m2ts", nullptr}, Case{"camera.mxf", "stereo"},
                          Case{"camera.mov", nullptr}, Case{"blackstart.mp4", nullptr},
                          Case{"blackstart_hevc.mp4", nullptr}, Case{"flashes_hevc.mp4", nullptr},
                          Case{"keys.ts", nullptr}, Case{"bframes.mkv", nullptr}}) {
        SCOPED_TRACE(c.name);
        std::string script = media_source_player;
        script.replace(script.find("PATH"), 4, json((fs::path(QF_FIXTURE_DIR) / c.name).string()).dump());
        script.replace(script.find("AUDIO"), 5, c.audio.dump());
        json got = ok(page(script, std::chrono::seconds(90)));
        EXPECT_EQ(got["ended"], true) << got.dump();
        EXPECT_EQ(got["error"], nullptr) << got.dump();
        EXPECT_NEAR(got.value("currentTime", 0.0), got.value("duration", -1.0), 0.05) << got.dump();
        EXPECT_NEAR(got.value("duration", 0.0), got.value("probed", -1.0), 0.2) << got.dump();
    }
}

}  // namespace
}  // namespace app::e2e
