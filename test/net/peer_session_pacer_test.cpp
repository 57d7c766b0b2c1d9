// The session's pacer, on a clock the test sets: half a frame window of writes per window, counted
// when each write ends, so that a frame that ended late (a large one to a slow reader) opens the
// window the peer counts it in, and the frames queued behind it wait for the next.
#include <gtest/gtest.h>

#include <cstdint>

#include "net/frame.h"
#include "net/peer_session_pacer.h"

namespace brivane::net {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Writes as many frames as the pacer lets end at `now`; returns how many.
uint64_t WriteWhileRoom(SendPacer& pacer, int64_t now) {
    uint64_t written = 0;
    while (pacer.NanosUntilRoom(now) == 0 && written < 10 * kMaxFramesPerWindow) {
        pacer.Written(now);
        ++written;
    }
    return written;
}

TEST(SendPacer, HalfAWindowEndsPerWindowCountedWhenEachWriteEnds) {
    static_assert(SendPacer::kFramesPerWindow * 2 == kMaxFramesPerWindow);
    SendPacer pacer;
    const int64_t t0 = 5 * kSecond;
    EXPECT_EQ(WriteWhileRoom(pacer, t0), SendPacer::kFramesPerWindow);
    EXPECT_EQ(pacer.NanosUntilRoom(t0 + 200), kSecond - 200);
    EXPECT_EQ(pacer.NanosUntilRoom(t0 + kSecond - 1), 1);
    // Two windows' frames together are at most what one frame window allows.
    EXPECT_EQ(WriteWhileRoom(pacer, t0 + kSecond), SendPacer::kFramesPerWindow);

    // A large frame that began long ago ends now: its end opens a window, as its arrival opens
    // the peer's, and the frames behind it share that window.
    const int64_t late = t0 + 40 * kSecond;
    pacer.Written(late);
    EXPECT_EQ(WriteWhileRoom(pacer, late + 1'000), SendPacer::kFramesPerWindow - 1);
    EXPECT_EQ(pacer.NanosUntilRoom(late + 1'000), kSecond - 1'000);
}

}  // namespace
}  // namespace brivane::net
