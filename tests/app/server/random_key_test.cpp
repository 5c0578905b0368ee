/*
 * Checks the random key generator two ways: its SipHash-2-4 core must reproduce the published test
 * vector, and keys made at once on eight threads must each be 32 lowercase hex characters, none
 * repeated.
 */
#include "app/server/random_key.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace app {
namespace {

// Accepts exactly 32 lowercase hex characters; uppercase letters or any other length fail.
bool is_key(const std::string& key) {
    return key.size() == 32 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandomKey, SipHashMatchesTheReferenceVector) {
    // SipHash-2-4, key 00..0f, message 00..0e, from the algorithm's paper.
    std::array<uint8_t, 15> message{};
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
    // Both 64-bit keys are the bytes 00..0f read little-endian, so 0x0706050403020100 holds bytes
    // 00 to 07.
    EXPECT_EQ(detail::siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message),
              0xa129ca6149be45e5ULL);
}

TEST(RandomKey, KeysAreWellFormedAndUniqueAcrossThreads) {
    constexpr int threads = 8;
    constexpr int per_thread = 2000;
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Each thread appends only to its own made[t], so the vectors need no lock.
        workers.emplace_back([&made, t] {
            for (int i = 0; i < per_thread; ++i) made[t].push_back(new_random_key());
        });
    }
    for (auto& worker : workers) worker.join();

    std::set<std::string> seen;
    for (const auto& keys : made) {
        for (const auto& key : keys) {
            ASSERT_TRUE(is_key(key)) << key;
            seen.insert(key);
        }
    }
    // 8 threads times 2000 keys is 16000; a single duplicate leaves the set one short.
    EXPECT_EQ(seen.size(), size_t{threads * per_thread});
    // The two halves of one key come from different hash keys.
    const std::string& one = made[0][0];
    EXPECT_NE(one.substr(0, 16), one.substr(16));
}

}  // namespace
}  // namespace app
