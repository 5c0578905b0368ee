#include "engine/proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/job_file.h"
#include "engine/media_io.h"
#include "engine/preview.h"
#include "engine/proxy_check.h"
#include "engine/scalers.h"
#include "engine/transcode.h"
#include "media_fixture.h"
#include "support/child_process.h"
#include "support/fat_card.h"
#include "support/test_child.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace {

namespace fs = std::filesystem;
using engine::ProxyFormat;
using engine::ProxySize;
using testing_media::fixture;

TEST(ProxySizes, HalfQuarterEvenAndAtLeastTwo) {
    struct Case { uint32_t w, h; ProxySize size; uint32_t want_w, want_h; };
    const Case cases[] = {
        {1920, 1080, ProxySize::half, 960, 540},  {1920, 1080, ProxySize::quarter, 480, 270},
        {3840, 2160, ProxySize::half, 1920, 1080}, {1442, 3, ProxySize::half, 720, 2},
        {1442, 1086, ProxySize::quarter, 360, 270}, {2, 2, ProxySize::quarter, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " size " << int(c.size));
        EXPECT_EQ(engine::proxy_picture_size(c.w, c.h, c.size), (engine::PictureSize{c.want_w, c.want_h}));
    }
}

TEST(ProxySizes, H264RateAndKeyInterval) {
    EXPECT_EQ(engine::proxy_h264_kbps(960, 540), 1500u);
    EXPECT_EQ(engine::proxy_h264_kbps(480, 270), 1500u);
    EXPECT_EQ(engine::proxy_h264_kbps(1920, 1080), 6000u);
    EXPECT_EQ(engine::proxy_key_interval(30000, 1001), 30);
    EXPECT_EQ(engine::proxy_key_interval(25, 1), 25);
    EXPECT_EQ(engine::proxy_key_interval(3, 2), 2);
    EXPECT_EQ(engine::proxy_key_interval(1, 1), 1);
    EXPECT_EQ(engine::proxy_key_interval(25, 0), 1);
}

TEST(ProxyEncoders, HardwareFirstSoftwareLast) {
    auto names = [](ProxyFormat format) {
        std::vector<std::string> out;
        for (const auto& c : engine::proxy_encoder_candidates(format)) out.push_back(c.name);
        return out;
    };
    EXPECT_EQ(names(ProxyFormat::prores), (std::vector<std::string>{"prores_videotoolbox", "prores_ks"}));
    EXPECT_EQ(names(ProxyFormat::dnxhr), (std::vector<std::string>{"dnxhd"}));
    EXPECT_EQ(names(ProxyFormat::h264).front(), "h264_videotoolbox");
    EXPECT_EQ(names(ProxyFormat::h264).back(), "libopenh264");
}

class ProxyJobTest : public testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("qf-proxy-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    engine::ProxyJob job(const std::string& source, const fs::path& output, ProxySize size, ProxyFormat format) {
        engine::ProxyJob job;
        job.source = source;
        job.output = output.string();
        job.project = "p1";
        job.n = 7;
        job.stop = std::make_shared<std::atomic<bool>>(false);
        job.size = size;
        job.format = format;
        job.progress = [this](const std::string& project, uint64_t n, double progress) {
            std::lock_guard lock(m_mutex);
            EXPECT_EQ(project, "p1");
            EXPECT_EQ(n, 7u);
            m_progress.push_back(progress);
        };
        return job;
    }

    std::vector<double> progress() {
        std::lock_guard lock(m_mutex);
        return m_progress;
    }

    // Entries of the proxy's streams, as ffprobe reads them.
    static std::string probe(const fs::path& file, const std::string& entries) {
        return testing_media::run_output("/usr/bin/ffprobe -v error -show_entries " + entries +
                                         " -of default=nw=1 '" + file.string() + "'");
    }

    fs::path m_dir;
    std::mutex m_mutex;
    std::vector<double> m_progress;
};

TEST_F(ProxyJobTest, MakesCheckedProxiesOfCameraFiles) {
    struct Case {
        std::string source;
        ProxySize size;
        ProxyFormat format;
        std::string encoder;
        uint32_t width, height;
        std::string timecode;  // "" for none
        std::vector<uint32_t> audio;
    };
    const Case cases[] = {
        {"camera.mxf", ProxySize::half, ProxyFormat::prores, "prores_ks", 320, 180, "01:00:00:00", {1, 1}},
        {"camera.mov", ProxySize::half, ProxyFormat::dnxhr, "dnxhd", 320, 180, "10:00:00:00", {1}},
        {"camera.m2ts", ProxySize::quarter, ProxyFormat::h264, "libopenh264", 160, 90, "", {2}},
        {"twostereo.mp4", ProxySize::quarter, ProxyFormat::prores, "prores_ks", 160, 90, "", {2, 2}},
        {"hdv.m2t", ProxySize::quarter, ProxyFormat::prores, "prores_ks", 360, 270, "", {2}},
        {"dv.mxf", ProxySize::half, ProxyFormat::dnxhr, "dnxhd", 360, 288, "00:00:00:00", {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        m_progress.clear();
        fs::path output = m_dir / "deep" / "Proxy" / (fs::path(c.source).stem().string() + ".mov");
        auto report = engine::make_proxy(job(fixture(c.source), output, c.size, c.format));
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->encoder, c.encoder);
        EXPECT_EQ(report->width, c.width);
        EXPECT_EQ(report->height, c.height);
        EXPECT_EQ(report->output, output.string());
        EXPECT_EQ(report->bytes, fs::file_size(output));
        EXPECT_GT(report->seconds, 0);
        EXPECT_GT(report->x_realtime, 0);
        EXPECT_TRUE(report->check.ok) << nlohmann::json(report->check.why).dump();
        EXPECT_EQ(report->check.proxy.width, c.width);
        EXPECT_EQ(report->check.proxy.audio, c.audio);
        EXPECT_EQ(report->check.proxy.timecode.value_or(""), c.timecode);
        EXPECT_FALSE(fs::exists(m_dir / "deep" / "Proxy" / (fs::path(c.source).stem().string() + ".part.mov")));
        auto seen = progress();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 1.0);
        for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i] >= 0 && seen[i] <= 0.999);
        // No reel name in the camera files: the proxy's timecode track carries the
        // file's stem (QuickTime keeps a reel name only with a timecode).
        if (!c.timecode.empty()) {
            EXPECT_NE(probe(output, "stream_tags=reel_name").find("reel_name=" + fs::path(c.source).stem().string()),
                      std::string::npos);
        }
    }
}

TEST_F(ProxyJobTest, ReportJsonKeepsKeyOrder) {
    fs::path output = m_dir / "tenmono.mov";
    auto report = engine::make_proxy(job(fixture("tenmono.mov"), output, ProxySize::half, ProxyFormat::prores));
    ASSERT_TRUE(report) << report.error();
    nlohmann::json value = engine::to_json(*report);
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "check", "encoder", "height", "output", "seconds", "source",
                                              "width", "x_realtime"}));
    EXPECT_EQ(value["check"]["proxy"]["audio"].size(), 10u);
    EXPECT_EQ(value["width"], 80);
    EXPECT_EQ(value["height"], 44);
}

TEST_F(ProxyJobTest, NoContainerDurationMeansOnlyTheFinalProgress) {
    fs::path output = m_dir / "nodur.mov";
    auto report = engine::make_proxy(job(fixture("nodur_video.mov"), output, ProxySize::half, ProxyFormat::prores));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(progress(), std::vector<double>{1.0});
    EXPECT_EQ(report->x_realtime, 0);
}

TEST_F(ProxyJobTest, StopLeavesNoFile) {
    fs::path output = m_dir / "Proxy" / "clip.mov";
    auto stopped = job(fixture("clip.mp4"), output, ProxySize::half, ProxyFormat::prores);
    stopped.stop->store(true);
    auto report = engine::make_proxy(stopped);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "stopped");
    EXPECT_FALSE(fs::exists(output));
    EXPECT_TRUE(fs::is_empty(m_dir / "Proxy"));
    EXPECT_TRUE(progress().empty());
}

TEST_F(ProxyJobTest, StopInTheMiddleAndProgressFromTheClipsStart) {
    // long.m2ts: two minutes whose time stamps start at 61.4 s. Its first
    // progress comes a quarter second in, far from the end: the stop is set there.
    fs::path output = m_dir / "Proxy" / "long.mov";
    auto running = job(fixture("long.m2ts"), output, ProxySize::half, ProxyFormat::prores);
    std::vector<double> seen;
    running.progress = [&](const std::string&, uint64_t, double p) {
        seen.push_back(p);
        running.stop->store(true);
    };
    auto report = engine::make_proxy(running);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "stopped");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_LT(seen[0], 0.4);
    EXPECT_TRUE(fs::is_empty(m_dir / "Proxy"));
}

// The picture times of a file's first picture stream, from its first picture on.
std::vector<double> picture_times(const fs::path& file) {
    std::string text = testing_media::run_output("/usr/bin/ffprobe -v error -select_streams v:0 -show_entries "
                                                 "frame=best_effort_timestamp_time -of csv=p=0 '" + file.string() + "'");
    std::vector<double> times;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line != "N/A") times.push_back(std::stod(line));
        at = end + 1;
    }
    for (size_t i = 1; i < times.size(); ++i) times[i] -= times[0];
    if (!times.empty()) times[0] = 0;
    return times;
}

TEST_F(ProxyJobTest, PicturesKeepTheirOwnTimes) {
    // vfr.mp4: 50 pictures 20 ms apart, then 50 pictures 60 ms apart.
    fs::path output = m_dir / "vfr.mov";
    auto report = engine::make_proxy(job(fixture("vfr.mp4"), output, ProxySize::half, ProxyFormat::prores));
    ASSERT_TRUE(report) << report.error();
    std::vector<double> source = picture_times(fixture("vfr.mp4"));
    std::vector<double> proxy = picture_times(output);
    ASSERT_EQ(proxy.size(), source.size());
    for (size_t i = 0; i < proxy.size(); ++i) EXPECT_NEAR(proxy[i], source[i], 0.002) << "picture " << i;
}

// The number painted into each picture of a file's first picture stream, in order.
std::vector<int> picture_numbers(const fs::path& file) {
    std::vector<int> numbers;
    auto input = engine::open_media_input(file.string());
    if (!input) {
        ADD_FAILURE() << input.error();
        return numbers;
    }
    const int index = av_find_best_stream(input->get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVStream* stream = input->get()->streams[index];
    auto decoder = engine::open_video_decoder(stream->codecpar, stream->time_base.num, stream->time_base.den, false);
    if (!decoder) {
        ADD_FAILURE() << decoder.error();
        return numbers;
    }
    engine::CpuScaler scaler = engine::make_cpu_scaler(stream->codecpar->width, stream->codecpar->height,
                                                       AV_PIX_FMT_RGBA);
    auto on_picture = [&](AVFrame* picture) -> common::Result<void> {
        AVFrame* rgba = TRY(engine::scale_picture_cpu(scaler, *picture));
        std::vector<uint8_t> rows(size_t(rgba->width) * rgba->height * 4);
        for (int y = 0; y < rgba->height; ++y) {
            std::memcpy(rows.data() + size_t(y) * rgba->width * 4, rgba->data[0] + size_t(y) * rgba->linesize[0],
                        size_t(rgba->width) * 4);
        }
        numbers.push_back(testing_media::picture_number(rows.data(), uint32_t(rgba->width), uint32_t(rgba->height)));
        return {};
    };
    while (auto packet = engine::read_packet(*input)) {
        if (!*packet) break;
        if ((*packet)->stream_index == index) {
            EXPECT_TRUE(engine::decode_packet(*decoder, engine::view_of(**packet), on_picture));
        }
    }
    EXPECT_TRUE(engine::decode_packet(*decoder, std::nullopt, on_picture));
    return numbers;
}

std::vector<int> counting(int from, int to) {
    std::vector<int> numbers;
    for (int n = from; n < to; ++n) numbers.push_back(n);
    return numbers;
}

TEST_F(ProxyJobTest, DifficultInputsGiveWholeProxies) {
    struct Case {
        std::string source;
        std::vector<int> numbers;  // painted into the proxy's pictures; empty: not looked at
        int64_t frames;            // pictures of the proxy, within 25
    };
    std::vector<int> twice = counting(0, 50);
    twice.insert(twice.end(), twice.begin(), twice.end());
    const Case cases[] = {
        // 640x360 for pictures 0 .. 49, then 320x180: every picture scaled at its own size.
        {"sizechange.ts", counting(0, 100), 100},
        // Time stamps jump back at the join: the second half follows the first.
        {"joined.ts", twice, 100},
        // Flipped bytes in picture and sound packets, or garbage: damaged pictures are skipped.
        {"fuzzed.m2ts", {}, 250},
        {"damaged.m2ts", {}, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        fs::path output = m_dir / (fs::path(c.source).stem().string() + ".mov");
        auto report = engine::make_proxy(job(fixture(c.source), output, ProxySize::half, ProxyFormat::prores));
        ASSERT_TRUE(report) << report.error();
        EXPECT_NEAR(double(report->check.proxy.frames), double(c.frames), 25);
        if (!c.numbers.empty()) {
            EXPECT_EQ(picture_numbers(output), c.numbers);
        }
    }
}

TEST_F(ProxyJobTest, JoinedAndVariableRateClipsKeepTimeAndPassTheirCheck) {
    // beepflash.ts: two recordings joined end to end, the first one's sound 1 s
    // shorter than its picture; the second flashes and beeps together 1 s in.
    // joined.ts: the same recording twice. soundlonger.ts: two recordings, the
    // first one's picture 0.5 s shorter than its sound, so that the proxy's
    // pictures pause there. vfr.mp4: pictures 20 ms, then 60 ms apart.
    for (const std::string source : {"beepflash.ts", "joined.ts", "soundlonger.ts", "vfr.mp4"}) {
        SCOPED_TRACE(source);
        const fs::path output = m_dir / (fs::path(source).stem().string() + ".mov");
        auto report = engine::make_proxy(job(fixture(source), output, ProxySize::half, ProxyFormat::prores));
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(report->check.ok) << nlohmann::json(report->check.why).dump();
        if (source == "beepflash.ts") {
            EXPECT_EQ(report->check.source.frames, 150);
            const testing_media::FlashAndBeep seen = testing_media::flash_and_beep(output.string());
            EXPECT_NEAR(seen.flash, 4.0, 0.05);
            EXPECT_NEAR(seen.beep, seen.flash, 0.03);
        }
    }
}

TEST_F(ProxyJobTest, ColoursComeOutAsTheCameraFileShowsThem) {
    // sdbars.mxf: untagged standard-definition DV, which players read in BT.601;
    // bars601.mp4: HD tagged BT.601; bars709.mp4: HD tagged BT.709.
    const std::pair<std::string, int> sources[] = {{"sdbars.mxf", 3}, {"bars601.mp4", 3}, {"bars709.mp4", 4}};
    for (const auto& [source, bars] : sources) {
        const auto want = testing_media::bar_colours(fixture(source), bars);
        ASSERT_EQ(want.size(), size_t(bars));
        for (ProxyFormat format : {ProxyFormat::prores, ProxyFormat::dnxhr, ProxyFormat::h264}) {
            SCOPED_TRACE(testing::Message() << source << " format " << int(format));
            const fs::path output = m_dir / (fs::path(source).stem().string() + ".mov");
            auto report = engine::make_proxy(job(fixture(source), output, ProxySize::half, format));
            ASSERT_TRUE(report) << report.error();
            const auto got = testing_media::bar_colours(output.string(), bars);
            ASSERT_EQ(got.size(), size_t(bars));
            for (size_t bar = 0; bar < want.size(); ++bar) {
                for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(got[bar][k], want[bar][k], 3) << "bar " << bar << " component " << k;
            }
        }
    }
}

TEST_F(ProxyJobTest, ForeignFilesStayAndJobsOfOneOutputKeepApart) {
    // Someone's own file under the old working name stays as it is, beside the new proxy.
    fs::create_directories(m_dir / "Proxy");
    const fs::path theirs = m_dir / "Proxy" / "clip.part.mov";
    { std::ofstream(theirs) << "not ours"; }
    auto report = engine::make_proxy(job(fixture("clip.mp4"), m_dir / "Proxy" / "clip.mov", ProxySize::half,
                                         ProxyFormat::prores));
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->check.ok);
    std::ifstream in(theirs);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not ours");
    fs::remove(theirs);
    fs::remove(m_dir / "Proxy" / "clip.mov");

    // Two jobs of one clip into one place at once (two projects): each writes
    // a file of its own, neither takes the other's away, and the proxy is whole.
    const fs::path output = m_dir / "Proxy" / "long.mov";
    auto first = job(fixture("long.m2ts"), output, ProxySize::quarter, ProxyFormat::prores);
    auto second = job(fixture("long.m2ts"), output, ProxySize::quarter, ProxyFormat::prores);
    std::promise<common::Result<engine::ProxyReport>> started;
    first.progress = [&, once = false](const std::string&, uint64_t, double) mutable {
        if (once) return;
        once = true;  // the first job is writing: the second runs now
        started.set_value(engine::make_proxy(second));
    };
    auto made = engine::make_proxy(first);
    auto also = started.get_future().get();
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(also) << also.error();
    EXPECT_TRUE(made->check.ok);
    EXPECT_TRUE(also->check.ok);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(m_dir / "Proxy"), {}), std::vector<fs::path>{output});
}

// Run as a child by the killed-job test (this test program again): says
// "writing" at the job's first progress and waits there until it is killed.
TEST(ProxyJobChild, WritesUntilKilled) {
    const char* output = std::getenv("QF_TEST_PROXY_OUTPUT");
    if (!output) GTEST_SKIP() << "only as the child of a proxy test";
    engine::ProxyJob job{.source = fixture("long.m2ts"), .output = output,
                         .stop = std::make_shared<std::atomic<bool>>(false)};
    job.progress = [](const std::string&, uint64_t, double) {
        std::puts("writing");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::minutes(10));
    };
    (void)engine::make_proxy(job);
}

// A child running that proxy job; killed when dropped.
class ProxyChild : public qf_test::ChildProcess {
public:
    explicit ProxyChild(const fs::path& output)
        : ChildProcess("ProxyJobChild.WritesUntilKilled", {"QF_TEST_PROXY_OUTPUT=" + output.string()}) {}

    // Waits for that line of the child's output; false when the child ended first.
    bool wait_line(const std::string& wanted) {
        for (auto got = line(); got; got = line()) {
            if (*got == wanted) return true;
        }
        return false;
    }
};

TEST_F(ProxyJobTest, AKilledJobsLeftoverGoesWithTheNextJob) {
    const fs::path folder = m_dir / "Proxy";
    fs::create_directories(folder);
    const std::set<std::string> theirs{"long.part.mov", "other.0123456789abcdef.part.mov",
                                       "long.0123456789abcdef.part.mov"};
    for (const std::string& name : theirs) std::ofstream(folder / name) << "theirs";
    auto names = [&] {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
        return found;
    };

    ProxyChild child(folder / "long.mov");
    ASSERT_TRUE(child.wait_line("writing"));
    const std::set<std::string> writing = names();
    ASSERT_EQ(writing.size(), theirs.size() + 1);
    // While its job runs, the child's file is no leftover.
    engine::remove_job_leftovers();
    EXPECT_EQ(names(), writing);
    child.kill();
    EXPECT_EQ(names(), writing);  // what a dead job leaves

    auto report = engine::make_proxy(job(fixture("long.m2ts"), folder / "long.mov", ProxySize::quarter,
                                         ProxyFormat::prores));
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->check.ok);
    engine::remove_job_leftovers();  // the sweep the job asked for, on its own thread
    std::set<std::string> wanted = theirs;
    wanted.insert("long.mov");
    EXPECT_EQ(names(), wanted);
    for (const std::string& name : theirs) {
        std::ifstream in(folder / name);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
    }
}

// Run as a child by the test below: a proxy made where every flock succeeds
// (sshfs, SMB with nobrl); exits with 0 when it was made and checked.
TEST(ProxyJobChild, MakesAProxyWhereLocksAlwaysSucceed) {
    const char* output = std::getenv("QF_TEST_SECOND_PROXY_OUTPUT");
    if (!qf_test::in_test_child() || !output) GTEST_SKIP() << "only as the child of a proxy test";
    ASSERT_TRUE(qf_test::flock_always_succeeds());
    engine::ProxyJob job{.source = fixture("long.m2ts"), .output = output,
                         .stop = std::make_shared<std::atomic<bool>>(false)};
    auto report = engine::make_proxy(job);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->check.ok);
}

// A second proxy of the clip while the first runs, on a file system whose
// locks prove nothing: the first one's file stays.
TEST_F(ProxyJobTest, ARunningJobsFileOutlivesASecondJobWhereLocksAlwaysSucceed) {
    const fs::path folder = m_dir / "Proxy";
    ProxyChild first(folder / "long.mov");
    ASSERT_TRUE(first.wait_line("writing"));
    std::vector<fs::path> writing(fs::directory_iterator(folder), {});
    ASSERT_EQ(writing.size(), 1u);
    qf_test::ChildProcess second("ProxyJobChild.MakesAProxyWhereLocksAlwaysSucceed",
                                 {"QF_TEST_SECOND_PROXY_OUTPUT=" + (folder / "long.mov").string()});
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(fs::exists(writing[0]));
    EXPECT_TRUE(fs::exists(folder / "long.mov"));
}

// Where a file cut at `bytes` ends to keep only whole pictures, and how many
// it keeps: the end of the last picture packet that lies wholly before
// `bytes`, and the picture packets that lie before that end. A cut inside a
// picture would leave the decoder a part of one, which it may or may not show.
std::pair<uint64_t, int> whole_pictures_within(const std::string& file, uint64_t bytes) {
    const nlohmann::json probed = nlohmann::json::parse(testing_media::run_output(
        "/usr/bin/ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of json '" + file + "'"));
    std::vector<std::pair<uint64_t, uint64_t>> packets;  // start and end
    for (const auto& packet : probed["packets"]) {
        const uint64_t at = std::stoull(packet["pos"].get<std::string>());
        packets.emplace_back(at, at + std::stoull(packet["size"].get<std::string>()));
    }
    uint64_t end = 0;
    for (const auto& [from, to] : packets) {
        if (to <= bytes) end = std::max(end, to);
    }
    int pictures = 0;
    for (const auto& [from, to] : packets) pictures += to <= end ? 1 : 0;
    return {end, pictures};
}

TEST_F(ProxyJobTest, AClipReadShortNeverReplacesAProxy) {
    const fs::path output = m_dir / "Proxy" / "clip.mov";
    fs::create_directories(output.parent_path());
    auto only_the_older_proxy = [&] {
        std::ifstream in(output);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the older proxy");
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(output.parent_path()), {}),
                  std::vector<fs::path>{output});
    };
    std::ofstream(output) << "the older proxy";

    // Cut short while the job reads it, as when a copy over it begins.
    const fs::path shrinking = m_dir / "long.m2ts";
    fs::copy_file(fixture("long.m2ts"), shrinking);
    auto running = job(shrinking.string(), output, ProxySize::quarter, ProxyFormat::prores);
    running.progress = [&, once = false](const std::string&, uint64_t, double) mutable {
        if (!once) fs::resize_file(shrinking, fs::file_size(shrinking) / 2);
        once = true;
    };
    auto report = engine::make_proxy(running);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "reading the clip: the file got shorter while it was read");
    only_the_older_proxy();

    // Short from the start (about half a copy, ending where a picture ends):
    // the proxy fails its check, and goes only where no proxy is.
    const fs::path half = m_dir / "half.mp4";
    fs::copy_file(fixture("clip.mp4"), half);
    const auto [bytes, pictures] = whole_pictures_within(fixture("clip.mp4"), fs::file_size(half) / 2);
    ASSERT_GT(pictures, 10);
    fs::resize_file(half, bytes);
    report = engine::make_proxy(job(half.string(), output, ProxySize::half, ProxyFormat::prores));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(),
              fmt::format("The new proxy doesn't match the camera file, so the older one stays. "
                          "It has {} frames and the camera file has 100.", pictures));
    only_the_older_proxy();

    fs::remove(output);
    report = engine::make_proxy(job(half.string(), output, ProxySize::half, ProxyFormat::prores));
    ASSERT_TRUE(report) << report.error();
    EXPECT_FALSE(report->check.ok);
    EXPECT_EQ(report->bytes, fs::file_size(output));
}

// The files in folder other than a FAT card's label.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::erase(names, "CARD");
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ProxyJobTest, OnACardAShortProxyGoesWhereNoneIsAndAPreviewIsNamed) {
    // A FAT card through FUSE: no no-replace rename and no hard links.
    qf_test::FatCard card(m_dir / "card.img", m_dir / "card");
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    const fs::path half = m_dir / "cutoff.mp4";
    fs::copy_file(fixture("clip.mp4"), half);
    const auto [bytes, pictures] = whole_pictures_within(fixture("clip.mp4"), fs::file_size(half) / 2);
    fs::resize_file(half, bytes);

    const fs::path output = card.root() / "Proxy" / "cutoff.mov";
    auto report = engine::make_proxy(job(half.string(), output, ProxySize::quarter, ProxyFormat::prores));
    ASSERT_TRUE(report) << report.error();
    EXPECT_FALSE(report->check.ok);
    EXPECT_EQ(report->check.proxy.frames, pictures);
    EXPECT_EQ(report->bytes, fs::file_size(output));
    EXPECT_EQ(names_in(output.parent_path()), std::vector<std::string>{"cutoff.mov"});

    // The next short one finds it there and leaves it.
    report = engine::make_proxy(job(half.string(), card.root() / "Proxy" / "CUTOFF.MOV", ProxySize::quarter,
                                    ProxyFormat::prores));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(),
              fmt::format("The new proxy doesn't match the camera file, so the older one stays. "
                          "It has {} frames and the camera file has 100.", pictures));
    EXPECT_EQ(names_in(output.parent_path()), std::vector<std::string>{"cutoff.mov"});

    // Previews are named without replacing too.
    const std::atomic<bool> running(false);
    const fs::path preview = card.root() / "pv.mp4";
    auto made = engine::make_preview_file(half.string(), preview.string(), engine::quick_preview_spec(), nullptr,
                                          running, engine::JobFile::Publish::no_replace);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->bytes, fs::file_size(preview));
    EXPECT_EQ(names_in(card.root()), (std::vector<std::string>{"Proxy", "pv.mp4"}));
}

TEST_F(ProxyJobTest, AFinishedProxyThatCannotBeNamedStays) {
    // A folder of the proxy's name takes the place.
    const fs::path output = m_dir / "Proxy" / "clip.mov";
    fs::create_directories(output / "taken");
    auto report = engine::make_proxy(job(fixture("clip.mp4"), output, ProxySize::half, ProxyFormat::prores));
    ASSERT_FALSE(report);
    std::vector<std::string> names = names_in(output.parent_path());
    ASSERT_EQ(names.size(), 2u);
    std::erase(names, "clip.mov");
    ASSERT_EQ(names.size(), 1u);
    const fs::path kept = output.parent_path() / names[0];
    EXPECT_EQ(report.error(), "naming " + output.string() + ": Is a directory (os error 21). The finished file stays at " +
                                  kept.string() + ".");
    auto check = engine::check_proxy(fixture("clip.mp4"), kept.string());
    ASSERT_TRUE(check) << check.error();
    EXPECT_TRUE(check->ok) << nlohmann::json(check->why).dump();
}

TEST_F(ProxyJobTest, RefusalsAndFailures) {
    fs::copy_file(fixture("clip.mp4"), m_dir / "A001.mov");
    fs::create_symlink(m_dir / "A001.mov", m_dir / "link.mov");
    struct Case {
        std::string name;
        std::string source;
        fs::path output;
        ProxyFormat format;
        std::string error;
    };
    const Case cases[] = {
        {"over the camera file", (m_dir / "A001.mov").string(), m_dir / "A001.mov", ProxyFormat::prores,
         "The proxy cannot be written over the camera file."},
        {"over it through a link", (m_dir / "A001.mov").string(), m_dir / "link.mov", ProxyFormat::prores,
         "The proxy cannot be written over the camera file."},
        {"missing clip", (m_dir / "gone.mxf").string(), m_dir / "gone.mov", ProxyFormat::prores,
         "opening the clip: No such file or directory"},
        {"sound only", fixture("stereo_lr.wav"), m_dir / "s.mov", ProxyFormat::prores,
         "This clip has no picture to make a proxy of."},
        {"only cover art", fixture("cover_only.m4a"), m_dir / "c.mov", ProxyFormat::prores,
         "This clip has no picture to make a proxy of."},
        {"too small for DNxHR", fixture("tenmono.mov"), m_dir / "t.mov", ProxyFormat::dnxhr,
         "No encoder on this computer could make that proxy (dnxhd: Invalid argument)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto report = engine::make_proxy(job(c.source, c.output, ProxySize::half, c.format));
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), c.error);
    }
    EXPECT_EQ(fs::file_size(m_dir / "A001.mov"), fs::file_size(fixture("clip.mp4")));
    // A job that fails after making its ".part.mov" takes it away again.
    std::set<fs::path> left(fs::directory_iterator(m_dir), {});
    EXPECT_EQ(left, (std::set<fs::path>{m_dir / "A001.mov", m_dir / "link.mov"}));
}

}  // namespace
