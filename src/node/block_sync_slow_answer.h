#ifndef BRIVANE_NODE_BLOCK_SYNC_SLOW_ANSWER_H
#define BRIVANE_NODE_BLOCK_SYNC_SLOW_ANSWER_H

#include <cstdint>
#include <optional>

namespace brivane::node {

// How fast one peer answers block requests, learned from that peer's own answers, and every rule
// of block download that depends on it: how long a request may wait on the peer before another
// peer is asked too (its deadline), whether another peer is so much faster that it is asked
// first, and how long a block only this peer announced waits for a faster peer's announcement.
//
// Each peer has its own deadline, so a peer that answers late cannot stretch or shrink the
// deadline of the others, and an honest peer that is slow but steady earns a deadline above its
// own answer times and is asked once per block. A peer whose requests other peers keep settling
// first learns no deadline from them (it did not answer); instead how long it sat counts as a
// lower bound on its answer time, which is what makes a faster peer "clearly faster".
//
// Not thread-safe: the owner (the block sync manager, under its sync mutex) serialises access.
class AnswerPace {
public:
    static constexpr int64_t kSecondNanos = 1'000'000'000;
    // A peer's deadline stays between these bounds; a peer not heard from yet has the lower one.
    static constexpr int64_t kMinDeadlineNanos = 2 * kSecondNanos;
    static constexpr int64_t kMaxDeadlineNanos = 16 * kSecondNanos;
    // Take-overs (since its last own answer within its deadline) after which a peer is slower
    // than any peer that is not.
    static constexpr uint64_t kTakeOversToDemote = 2;
    // One peer is clearly faster than another when it answers in at most half the time and at
    // least this much sooner: differences of link latency between honest peers stay below it.
    static constexpr int64_t kFasterMarginNanos = kSecondNanos / 2;
    // The longest a block announced only by clearly slower peers is held back for a faster peer
    // to announce it too (its announcement usually follows within a round trip).
    static constexpr int64_t kMaxWaitForFasterNanos = kSecondNanos;

    // The peer's own copy settled a request it was asked `elapsed` nanoseconds before. Whether
    // that was within its deadline (then its take-overs are forgiven).
    bool NoteOwnAnswer(int64_t elapsed);
    // Another peer's copy settled a request this peer had been asked `elapsed` nanoseconds before.
    // True when this take-over is the one that demotes the peer.
    bool NoteTakenOver(int64_t elapsed);

    // How long a request may wait on this peer before another peer is asked too.
    [[nodiscard]] int64_t Deadline() const;
    // The peer's answer time as far as it is known: the smoothed time of its own answers, or
    // longer when it sat longer than that on a request another peer then settled. Empty when
    // neither happened yet.
    [[nodiscard]] std::optional<int64_t> Pace() const;
    // For ranking peers to ask: the pace, or the lowest deadline for a peer not heard from yet.
    [[nodiscard]] int64_t RankNanos() const;
    [[nodiscard]] bool Demoted() const { return taken_over_ >= kTakeOversToDemote; }
    [[nodiscard]] uint64_t TakenOver() const { return taken_over_; }

    // Whether `fast` is clearly faster than `slow`, so it is asked first while it can be.
    [[nodiscard]] static bool ClearlyFaster(const AnswerPace& fast, const AnswerPace& slow);
    // Whether `other` is clearly faster than a peer that has sat `waited` nanoseconds on a request
    // so far, whatever that peer's record: then `other` is asked too without waiting for the
    // deadline.
    [[nodiscard]] static bool ClearlyFasterThanWait(const AnswerPace& other, int64_t waited);
    // How long a block only `slow` announced is held back for `fast` to announce it: what asking
    // `slow` is expected to cost over asking `fast`, at most kMaxWaitForFasterNanos.
    [[nodiscard]] static int64_t WaitForFaster(const AnswerPace& fast, const AnswerPace& slow);

private:
    // Smoothed answer time and its mean deviation, each moved an eighth and a quarter of the way
    // to every sample, as round-trip estimates are.
    int64_t smoothed_ = 0;
    int64_t deviation_ = 0;
    uint64_t samples_ = 0;
    uint64_t taken_over_ = 0;
    // The longest a request of this peer waited before another peer's copy settled it, since its
    // last own answer within its deadline (0: none).
    int64_t sat_ = 0;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_BLOCK_SYNC_SLOW_ANSWER_H
