#pragma once
// What ffmpeg reads of a file, to hold a served stream against its source:
// one MD5 per picture and the number of sound samples; and transport streams
// made with stamps of a test's choosing (recordings joined whose clocks jump,
// overlap or wrap).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/media_fixture.h"

namespace testing_served {

// One MD5 per picture that ffmpeg decodes from the file, in presentation order.
inline std::vector<std::string> picture_hashes(const std::filesystem::path& file) {
    std::string text = testing_media::run_output("/usr/bin/ffmpeg -v error -nostdin -i '" + file.string() +
                                                 "' -map 0:v -fps_mode passthrough -f framemd5 -");
    std::vector<std::string> hashes;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(' ') + 1));
    return hashes;
}

// The sound samples that ffmpeg decodes from the file's first sound stream.
inline int64_t sound_samples(const std::filesystem::path& file) {
    std::string text = testing_media::run_output("/usr/bin/ffmpeg -v error -nostdin -i '" + file.string() +
                                                 "' -map 0:a:0 -f framemd5 -");
    int64_t samples = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration (in samples), size, hash
        std::istringstream fields(line);
        std::string field;
        for (int k = 0; k < 4 && std::getline(fields, field, ','); ++k)
            if (k == 3) samples += std::stoll(field);
    }
    return samples;
}

// Copies a transport stream of 188-byte packets with every stamp (PTS, DTS
// and PCR, in 90 kHz ticks) passed through `moved`, taken modulo 2^33 as the
// stream carries it.
inline void restamp_transport_stream(const std::filesystem::path& in, const std::filesystem::path& out,
                                     const std::function<int64_t(int64_t)>& moved) {
    std::ifstream source(in, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(source)), {});
    constexpr int64_t wrap = int64_t(1) << 33;
    auto wrapped = [&](int64_t ticks) { return ((moved(ticks) % wrap) + wrap) % wrap; };
    auto read_stamp = [](const uint8_t* b) {
        return int64_t(b[0] >> 1 & 7) << 30 | int64_t(b[1]) << 22 | int64_t(b[2] >> 1) << 15 | int64_t(b[3]) << 7 |
               int64_t(b[4] >> 1);
    };
    auto write_stamp = [](uint8_t* b, int64_t v) {
        b[0] = uint8_t((b[0] & 0xf1) | (v >> 30 & 7) << 1);
        b[1] = uint8_t(v >> 22);
        b[2] = uint8_t((v >> 15 & 0x7f) << 1 | 1);
        b[3] = uint8_t(v >> 7);
        b[4] = uint8_t((v & 0x7f) << 1 | 1);
    };
    for (size_t at = 0; at + 188 <= data.size(); at += 188) {
        uint8_t* p = data.data() + at;
        if (p[0] != 0x47) continue;
        size_t payload = 4;
        if (p[3] & 0x20) {
            if (p[4] > 0 && (p[5] & 0x10)) {  // PCR: 33 bits of base, the rest kept
                uint8_t* pcr = p + 6;
                const int64_t base = int64_t(pcr[0]) << 25 | int64_t(pcr[1]) << 17 | int64_t(pcr[2]) << 9 |
                                     int64_t(pcr[3]) << 1 | pcr[4] >> 7;
                const int64_t v = wrapped(base);
                pcr[0] = uint8_t(v >> 25);
                pcr[1] = uint8_t(v >> 17);
                pcr[2] = uint8_t(v >> 9);
                pcr[3] = uint8_t(v >> 1);
                pcr[4] = uint8_t((pcr[4] & 0x7f) | (v & 1) << 7);
            }
            payload += 1 + size_t(p[4]);
        }
        if (!(p[1] & 0x40) || !(p[3] & 0x10) || payload + 19 > 188) continue;
        uint8_t* pes = p + payload;
        if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !(pes[3] >= 0xc0 || pes[3] == 0xbd)) continue;
        const int flags = pes[7] >> 6;
        if (flags & 2) write_stamp(pes + 9, wrapped(read_stamp(pes + 9)));
        if (flags == 3) write_stamp(pes + 14, wrapped(read_stamp(pes + 14)));
    }
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

}  // namespace testing_served
