/*
 * Makes the random keys that name playback clips. Each key is 32 hex digits built from two keyed
 * 64-bit hashes of the current time in nanoseconds, the process id and a flag byte. The hash keys
 * are drawn from the system random source once per thread. k0 moves on after each use, so the two
 * halves of a key, and every later key, are hashed under different keys.
 */
#include "app/server/random_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace app {

namespace detail {

// Reads the input as 8-byte little-endian words and mixes each one with c_rounds of the round
// function. The final word holds the 0 to 7 leftover bytes, with the low byte of the input length
// in its top byte. Flipping v2's low byte and running d_rounds of mixing then finish the hash.
// Example: 21 bytes give two whole words, then a last word of 5 bytes with 21 in its top byte.
uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                 std::span<const uint8_t> bytes) {
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    auto rounds = [&](int n) {
        for (int i = 0; i < n; ++i) {
            v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
            v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
            v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
            v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
        }
    };
    auto little_endian = [](std::span<const uint8_t> part) {
        uint64_t word = 0;
        for (size_t i = 0; i < part.size(); ++i) word |= uint64_t{part[i]} << (8 * i);
        return word;
    };
    size_t whole = bytes.size() / 8 * 8;
    for (size_t at = 0; at < whole; at += 8) {
        uint64_t m = little_endian(bytes.subspan(at, 8));
        v3 ^= m;
        rounds(c_rounds);
        v0 ^= m;
    }
    uint64_t last = little_endian(bytes.subspan(whole)) | (uint64_t{bytes.size() & 0xff} << 56);
    v3 ^= last;
    rounds(c_rounds);
    v0 ^= last;
    v2 ^= 0xff;
    rounds(d_rounds);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace detail

namespace {

// Without a random source the token would be guessable: better to stop.
void fill_random(std::span<uint8_t> out) {
    // getrandom is retried after an interrupt. On any other error, the fallback reads /dev/urandom
    // from the start of the buffer, and if that also falls short, the process aborts.
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (got == out.size()) return;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    got = 0;
    while (fd >= 0 && got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    if (fd >= 0) ::close(fd);
    if (got == out.size()) return;
    std::fputs("quillfen-desktop: no system random source\n", stderr);
    std::abort();
}

struct HashKeys {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

// Drawn once per thread; every hasher takes the pair, then bumps k0.
HashKeys take_thread_keys() {
    // The 16 random bytes become k0 and k1, each read as a little-endian half.
    thread_local HashKeys keys = [] {
        std::array<uint8_t, 16> raw{};
        fill_random(raw);
        HashKeys drawn;
        for (int i = 0; i < 8; ++i) {
            drawn.k0 |= uint64_t{raw[i]} << (8 * i);
            drawn.k1 |= uint64_t{raw[8 + i]} << (8 * i);
        }
        return drawn;
    }();
    HashKeys taken = keys;
    keys.k0 += 1;
    return taken;
}

}  // namespace

std::string new_random_key() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Using 128 bits lets tv_sec times one billion fit without overflow for any non-negative
    // tv_sec.
    unsigned __int128 nanos = 0;  // stays 0 before the epoch
    if (now.tv_sec >= 0) {
        nanos = static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u +
                static_cast<unsigned __int128>(now.tv_nsec);
    }
    auto pid = static_cast<uint32_t>(::getpid());

    std::array<uint8_t, 21> input{};
    for (int i = 0; i < 16; ++i) input[i] = static_cast<uint8_t>(nanos >> (8 * i));
    for (int i = 0; i < 4; ++i) input[16 + i] = static_cast<uint8_t>(pid >> (8 * i));

    std::string key;
    key.reserve(32);
    // Flags 0 and 1 make the two inputs differ. Each half prints as 16 zero-padded lowercase hex
    // digits, which gives 32 in all.
    for (uint8_t flag : {uint8_t{0}, uint8_t{1}}) {
        input[20] = flag;
        HashKeys keys = take_thread_keys();
        uint64_t half = detail::siphash(1, 3, keys.k0, keys.k1, input);
        char digits[17];
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(half));
        key += digits;
    }
    return key;
}

}  // namespace app
