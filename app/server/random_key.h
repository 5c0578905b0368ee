#pragma once
// Random keys of the playback side: clip keys, the media server's token and
// the ids of served files. Thread-safe.

#include <cstdint>
#include <span>
#include <string>

namespace app {

// A new key of 32 lower-case hexadecimal digits, different at every call.
// Two SipHash-1-3 digests of the wall clock and the process id under the
// calling thread's keyed-hash keys, which the system's random source seeds.
std::string new_random_key();

namespace detail {
// SipHash-c-d of the bytes under the key (k0, k1).
uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                 std::span<const uint8_t> bytes);
}  // namespace detail

}  // namespace app
