#ifndef BRIVANE_NODE_BLOCK_DOWNLOAD_ANSWER_PACE_H
#define BRIVANE_NODE_BLOCK_DOWNLOAD_ANSWER_PACE_H

#include <cstdint>
#include <optional>

namespace brivane::node {

// How fast one peer answers block requests, learned from that peer's own answers, and every rule
// of block download that depends on it: how long a request may wait on the peer before another
// peer is asked too (its deadline), whether another peer is so much faster that it is asked
// first, and how long a block only this peer announced waits for a faster peer's announcement
// (not at all, when this peer answers, if the faster peer is known to announce blocks, after the
// first peer does, later than that wait would end).
//
// Each peer has its own deadline, so a peer that answers late cannot stretch or shrink the
// deadline of the others, and an honest peer that is slow but steady earns a deadline above its
// own answer times and is asked once per block. A peer whose requests other peers keep settling
// first learns no deadline from them (it did not answer); instead how long it sat counts as a
// lower bound on its answer time, which is what makes a faster peer "clearly faster".
//
// Further peers. While the block the chain needs next waits on every peer asked past that peer's
// deadline, or clearly longer than another peer takes, one more peer is asked, and so on:
// - A record's length is the number of the peer's own answers, counted up to kEstablishedAnswers
//   (then the record is established). A shorter record cannot outrank a longer one: it is never
//   clearly faster, and in the order further peers are asked the longer records come first, the
//   fastest first within one length (RankNanos). A few fast answers are cheap to give: a peer can
//   serve one block at once and then sit on the next, and come back in a fresh session to do it
//   again; a peer that has answered block after block in this session is not put behind it for
//   that.
// - At most 1 + kMaxHelpersPerBlock peers per block, the first included, hold a place at once. A
//   peer that has sat past its own deadline no longer holds one (HoldsHelperPlace): it stays
//   asked, and its copy is still used, but the next peer is asked as if it were not there.
// So peers that earned fast records in fresh sessions and then sit cannot keep an honest peer
// that announced the block from being asked: one whose record is longer than theirs is the first
// further peer, asked once the wait is clearly longer than it takes (its answer time and half a
// second, found by the next slow-answer pass). One whose record is no longer (new to the node, or
// sitters that served as many blocks each first) comes after them, each sitter one step: the
// next is asked once the last one's wait is clearly longer than the next takes (the half-second
// margin over a few milliseconds, found by the pass after it: 0.75 s). After the last sitter the
// honest peer is asked one such step later when its own pace is known and that fast, and
// otherwise once the sitters are past their deadlines (2 s, the lowest, for such fast records)
// and one pass: n sitters delay it at most (n - 1) x 0.75 s + 2.25 s from the first sitter's
// ask, 16 of them 13.5 s, 31 (every other inbound place) 24.75 s; each step lies within the
// general bound of BlockDownload::NoteBlockAnnouncements. A sitter that showed only a descendant
// of the block (the tip of a chain) holds the block all the same, so another peer's copy coming
// first is a take-over of it too; after kTakeOversToDemote of them it comes after every peer not
// demoted, and in a catch-up sitters with records equal to an honest peer's sit on no more than
// their requests in flight and those take-overs.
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
    // to announce it too: as long as asking the slow peer is expected to cost over asking the
    // fast one, up to the longest deadline. An honest relay may announce a block seconds after a
    // slow peer did; a hold of a round trip had the node ask the slow peer and then, once its
    // wait was clearly longer than the fast one takes, the fast one too, downloading the block
    // twice. A fast peer that never announces the block delays it by no more than that expected
    // difference.
    static constexpr int64_t kMaxWaitForFasterNanos = kMaxDeadlineNanos;
    // The same for a slow peer known only for sitting on requests (no answers of its own): asking
    // it costs no second download, and its deadline only starts once it is asked, so a longer
    // hold would only put off the moment a faster peer may be asked beside it (a silent
    // announcer held for 2 s delayed each block of its honest relays by about as much). A round
    // trip, as for an unknown pace.
    static constexpr int64_t kMaxWaitForFasterThanSitterNanos = kSecondNanos;
    // The hold while either peer's pace is unknown (its announcement usually follows within a
    // round trip).
    static constexpr int64_t kWaitForFasterUnknownNanos = kSecondNanos;
    // The longest a block being followed, announced only by peers not heard from yet, is held
    // back for an established peer clearly faster than the lowest deadline: until that peer's
    // usual showing (after the first peer's) and the margin, at most this long. Asking the new
    // peer at once costs a second copy whenever it turns out slow, as the established peer is
    // asked beside it once it shows the block. (A session older than the established peer that
    // shows the block clearly before that peer usually does is not held: see
    // BlockDownload::FasterPeerForLocked.)
    static constexpr int64_t kMaxWaitForFasterThanUnheardNanos = 2 * kMinDeadlineNanos;
    // A showing later than this after the first tells nothing more for the hold, which is never
    // longer: it is counted as this long.
    static constexpr int64_t kMaxShowingDelayNanos = kMaxWaitForFasterNanos;
    // Own answers after which a record is established: the most a record's length counts (see
    // the class comment).
    static constexpr uint64_t kEstablishedAnswers = 4;
    // RankNanos adds this once for each answer a record is short of established, so that it
    // comes after every longer one (answer times are capped just below it).
    static constexpr int64_t kShortRecordRankNanos = 3600 * kSecondNanos;

    // The peer's own copy settled a request it was asked `elapsed` nanoseconds before. Whether
    // that was within its deadline (then its take-overs are forgiven).
    bool NoteOwnAnswer(int64_t elapsed);
    // The peer's copy came `elapsed` nanoseconds after it was asked, but after another peer's
    // had settled the request (or after it was let go): its answer time is learnt, and its
    // take-overs are not forgiven, so a peer that sends each copy just after another peer's
    // cannot keep its first place by doing so.
    void NoteLateCopy(int64_t elapsed);
    // The peer showed a block `delay` nanoseconds after the first peer that showed it (0: it was
    // the first), both within this session of the peer.
    void NoteShowingDelay(int64_t delay);
    // Another peer's copy settled a request this peer had been asked `elapsed` nanoseconds before.
    // True when this take-over is the one that demotes the peer.
    bool NoteTakenOver(int64_t elapsed);

    // How long a request may wait on this peer before another peer is asked too.
    [[nodiscard]] int64_t Deadline() const;
    // The peer's answer time as far as it is known: the smoothed time of its own answers, or
    // longer when it sat longer than that on a request another peer then settled. Empty when
    // neither happened yet.
    [[nodiscard]] std::optional<int64_t> Pace() const;
    // For ranking peers to ask, lower first: the pace (the lowest deadline for a peer not heard
    // from yet, and at least that for one with no answer of its own), plus kShortRecordRankNanos
    // for each answer the record is short of established.
    // `sitting`: how long the peer has sat so far on the oldest request it still holds; it answers
    // no sooner than that, so the pace counts as at least that long (as for a request another
    // peer settled first).
    [[nodiscard]] int64_t RankNanos(int64_t sitting = 0) const;
    // How long after the first peer this peer shows a block, smoothed as the answer time is;
    // empty until it showed one.
    [[nodiscard]] std::optional<int64_t> ShowingDelay() const {
        if (showings_ == 0) return std::nullopt;
        return showing_delay_;
    }
    [[nodiscard]] bool Demoted() const { return taken_over_ >= kTakeOversToDemote; }
    [[nodiscard]] uint64_t TakenOver() const { return taken_over_; }
    // The peer's own answers, up to kEstablishedAnswers.
    [[nodiscard]] uint64_t RecordLength() const {
        return samples_ < kEstablishedAnswers ? samples_ : kEstablishedAnswers;
    }
    [[nodiscard]] bool Established() const { return RecordLength() == kEstablishedAnswers; }

    // Whether `fast` is clearly faster than `slow`, so it is asked first while it can be. Never
    // when `fast`'s record is shorter than `slow`'s (unless `slow` is demoted).
    [[nodiscard]] static bool ClearlyFaster(const AnswerPace& fast, const AnswerPace& slow);
    // Whether `fast`, established, is clearly faster than the lowest deadline while `slow` has
    // not been heard from at all (no answer, never sat on a request another peer settled).
    [[nodiscard]] static bool FasterThanUnheard(const AnswerPace& fast, const AnswerPace& slow);
    // Whether `other` is clearly faster than a peer that has sat `waited` nanoseconds on a request
    // so far, whatever that peer's record: then `other` is asked too without waiting for the
    // deadline.
    [[nodiscard]] static bool ClearlyFasterThanWait(const AnswerPace& other, int64_t waited);
    // Whether a peer with this record, asked `waited` nanoseconds ago and silent since, still
    // holds one of the 1 + kMaxHelpersPerBlock places of its block: until its deadline.
    [[nodiscard]] static bool HoldsHelperPlace(const AnswerPace& helper, int64_t waited) {
        return waited <= helper.Deadline();
    }
    // How long a block only `slow` announced is held back for `fast` to announce it: what asking
    // `slow` is expected to cost over asking `fast`, at most kMaxWaitForFasterNanos, or
    // kMaxWaitForFasterThanSitterNanos when `slow` has no answers of its own
    // (kWaitForFasterUnknownNanos while a pace is unknown). When `slow` has not been heard from
    // (FasterThanUnheard): `fast`'s usual showing after the first peer's and the margin, within
    // kWaitForFasterUnknownNanos and kMaxWaitForFasterThanUnheardNanos. Not at all when `fast` is
    // known to show blocks later than that after the first peer and `slow` answers
    // (ShowsTooLateToWaitFor): the hold would end before the announcement, and only put off the
    // slow peer's answer until the fast peer's announcement finds it still due and asks the fast
    // one too (two copies, and the block no sooner than the fast peer's path).
    [[nodiscard]] static int64_t WaitForFaster(const AnswerPace& fast, const AnswerPace& slow);
    // Whether `fast` is known to show blocks, after the first peer does, later than a hold for it
    // would last, while `slow` has answers of its own (then WaitForFaster holds nothing for it:
    // asking `slow` at once brings its copy before `fast` announces the block, or `fast` is not
    // clearly faster than what is left of that wait by then).
    [[nodiscard]] static bool ShowsTooLateToWaitFor(const AnswerPace& fast, const AnswerPace& slow);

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
    // Smoothed delay of its showings after the first peer's (ShowingDelay), and how many.
    int64_t showing_delay_ = 0;
    uint64_t showings_ = 0;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_BLOCK_DOWNLOAD_ANSWER_PACE_H
