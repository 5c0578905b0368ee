#pragma once
// A sound file converter that takes the argument list of the system audio
// converter of the original platform, run in-process on FFmpeg:
//   -f WAVE -d LEI16@RATE -c 1 [-m CHANNEL] INPUT OUTPUT.wav
//   -f m4af -d aac -b BITS INPUT OUTPUT.m4a
// CHANNEL counts from 1; without it the sound is mixed down to mono. Only the
// first sound track is read. A file without sound gives a WAVE file with no
// samples. Blocking: run it on a worker thread.

#include <string>
#include <vector>

#include "common/result.h"

namespace engine {

// The error is the converter's own message, as it would print it.
[[nodiscard]] common::Result<void> convert_audio(const std::vector<std::string>& args);

// The 44-byte header of a PCM WAVE file of signed 16-bit samples.
std::string wave_header(uint32_t rate, uint16_t channels, uint32_t data_bytes);

}  // namespace engine
