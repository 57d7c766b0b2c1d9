// The session's pacer, on a clock the test sets: half a frame window of frames per window, each
// counted at the time it is expected to arrive, so that a large frame to a slow reader, and the
// frames that follow its tail, count in the window the peer counts them in.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "net/frame.h"
#include "net/peer_session_pacer.h"
#include "test_util/clock_units.h"

namespace brivane::net {
namespace {

using brivane::test::kSecond;
constexpr std::size_t kBytesAhead = 256 * 1024;

// Writes as many small, quick frames as the pacer lets go at `now`; returns how many.
uint64_t WriteWhileRoom(SendPacer& pacer, int64_t now) {
    uint64_t written = 0;
    while (pacer.NanosUntilRoom(now) == 0 && written < 10 * kMaxFramesPerWindow) {
        pacer.Written(40, now, now);
        ++written;
    }
    return written;
}

TEST(SendPacer, HalfAWindowPerWindowCountedWhenEachFrameIsExpectedToArrive) {
    static_assert(SendPacer::kFramesPerWindow * 2 == kMaxFramesPerWindow);
    SendPacer pacer(kBytesAhead);
    const int64_t t0 = 5 * kSecond;
    EXPECT_EQ(WriteWhileRoom(pacer, t0), SendPacer::kFramesPerWindow);
    EXPECT_EQ(pacer.NanosUntilRoom(t0 + 200), kSecond - 200);
    EXPECT_EQ(pacer.NanosUntilRoom(t0 + kSecond - 1), 1);
    // Two windows' frames together are at most what one frame window allows.
    EXPECT_EQ(WriteWhileRoom(pacer, t0 + kSecond), SendPacer::kFramesPerWindow);

    // A quick large frame (a fast link) counts when its write ends.
    const int64_t fast = t0 + 10 * kSecond;
    pacer.Written(1'000'000, fast, fast + kSecond / 100);
    EXPECT_EQ(WriteWhileRoom(pacer, fast + kSecond / 50), SendPacer::kFramesPerWindow - 1);

    // A megabyte whose write took 15 s: its first quarter went straight into what may wait on
    // the way, the other three quarters at 1/20 of a megabyte a second, and the last quarter,
    // still waiting when the write returned, arrives 5 s later. The frames written behind its tail
    // arrive together with it, so they share one window, which ends a second after that.
    const int64_t slow_end = t0 + 40 * kSecond;
    pacer.Written(1 << 20, slow_end - 15 * kSecond, slow_end);
    EXPECT_EQ(WriteWhileRoom(pacer, slow_end + 1'000), SendPacer::kFramesPerWindow - 1);
    EXPECT_EQ(pacer.NanosUntilRoom(slow_end + 1'000), 6 * kSecond - 1'000);
    EXPECT_EQ(WriteWhileRoom(pacer, slow_end + 6 * kSecond), SendPacer::kFramesPerWindow);

    // A small frame that had to wait 2 s for room arrives no sooner than that after it was written.
    const int64_t waited_end = slow_end + 20 * kSecond;
    pacer.Written(40, waited_end - 2 * kSecond, waited_end);
    EXPECT_EQ(WriteWhileRoom(pacer, waited_end), SendPacer::kFramesPerWindow - 1);
    EXPECT_EQ(pacer.NanosUntilRoom(waited_end), 3 * kSecond);
}

}  // namespace
}  // namespace brivane::net
