// The slow-answer rules on their own: a peer's deadline learned from its own answer times, the
// take-overs that demote it, and when one peer counts as clearly faster than another.
#include "node/block_download_answer_pace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brivane::node {
namespace {

constexpr int64_t kMs = 1'000'000;

AnswerPace Answering(const std::vector<int64_t>& answers_ms) {
    AnswerPace pace;
    for (const int64_t answer : answers_ms) pace.NoteOwnAnswer(answer * kMs);
    return pace;
}

AnswerPace TakenOverAfter(const std::vector<int64_t>& waits_ms) {
    AnswerPace pace;
    for (const int64_t wait : waits_ms) pace.NoteTakenOver(wait * kMs);
    return pace;
}

TEST(AnswerPace, APeerNotHeardFromHasTheLowestDeadlineAndNoPace) {
    const AnswerPace fresh;
    EXPECT_EQ(fresh.Deadline(), AnswerPace::kMinDeadlineNanos);
    EXPECT_FALSE(fresh.Pace().has_value());
    EXPECT_EQ(fresh.RankNanos(), static_cast<int64_t>(AnswerPace::kEstablishedAnswers) * AnswerPace::kShortRecordRankNanos +
                                     AnswerPace::kMinDeadlineNanos);
    EXPECT_EQ(fresh.RecordLength(), 0U);
    EXPECT_FALSE(fresh.Demoted());
}

// An honest peer that is simply slow (every answer 3-5 s): once it has answered a few times its
// deadline lies above every answer it gives, so no block waits long enough on it for a second
// request; a steady fast peer keeps the lowest deadline; neither the deadline's bounds nor a
// peer's own answers ever demote it.
TEST(AnswerPace, ASlowButSteadyPeerEarnsADeadlineAboveItsAnswers) {
    const std::vector<int64_t> slow_answers{3000, 5000, 4000, 3200, 4800, 3500, 5000, 3000, 4500, 4000, 5000, 3100};
    AnswerPace slow;
    std::size_t late = 0;
    for (std::size_t i = 0; i < slow_answers.size(); ++i) {
        const int64_t answer = slow_answers[i] * kMs;
        if (i >= 1) {
            EXPECT_GT(slow.Deadline(), answer) << "answer " << i;
        }
        if (!slow.NoteOwnAnswer(answer)) ++late;
    }
    // Only the first answer, judged against the deadline of a peer not heard from, was late.
    EXPECT_EQ(late, 1U);
    EXPECT_FALSE(slow.Demoted());
    EXPECT_LE(slow.Deadline(), AnswerPace::kMaxDeadlineNanos);

    const AnswerPace fast = Answering({80, 120, 100, 90});
    EXPECT_EQ(fast.Deadline(), AnswerPace::kMinDeadlineNanos);
    EXPECT_EQ(Answering({60'000, 60'000}).Deadline(), AnswerPace::kMaxDeadlineNanos);
}

// A peer that answers just after the deadline is taken over on every request: it learns no
// longer deadline from that, it is demoted on the second take-over, and a peer that answered
// is clearly faster; one own answer within its deadline forgives the take-overs.
TEST(AnswerPace, TakeOversDemoteAndAnAnswerInTimeForgives) {
    AnswerPace late;
    EXPECT_FALSE(late.NoteTakenOver(2100 * kMs));
    EXPECT_EQ(late.Deadline(), AnswerPace::kMinDeadlineNanos);
    EXPECT_EQ(late.Pace(), 2100 * kMs);
    EXPECT_TRUE(late.NoteTakenOver(2050 * kMs));
    EXPECT_FALSE(late.NoteTakenOver(2200 * kMs));  // demoted once, not again
    EXPECT_TRUE(late.Demoted());
    EXPECT_TRUE(AnswerPace::ClearlyFaster(Answering({100}), late));
    // A peer not heard from at all is still preferred to a demoted one.
    EXPECT_TRUE(AnswerPace::ClearlyFaster(AnswerPace{}, late));
    EXPECT_FALSE(AnswerPace::ClearlyFaster(late, AnswerPace{}));

    EXPECT_TRUE(late.NoteOwnAnswer(300 * kMs));
    EXPECT_FALSE(late.Demoted());
    EXPECT_EQ(late.TakenOver(), 0U);
    EXPECT_EQ(late.Pace(), 300 * kMs);
}

// A peer whose copies come just after another peer's has settled each request (a sitter with an
// earned record sending late on purpose): the copies tell its answer time, but forgive none of
// its take-overs, so the second demotes it all the same.
TEST(AnswerPace, ACopyAfterATakeOverForgivesNothing) {
    AnswerPace sitter = Answering({5, 5, 5, 5});
    EXPECT_FALSE(sitter.NoteTakenOver(800 * kMs));
    sitter.NoteLateCopy(820 * kMs);
    EXPECT_EQ(sitter.TakenOver(), 1U);
    EXPECT_TRUE(sitter.NoteTakenOver(800 * kMs));
    sitter.NoteLateCopy(820 * kMs);
    EXPECT_TRUE(sitter.Demoted());
    EXPECT_EQ(sitter.RecordLength(), AnswerPace::kEstablishedAnswers);
    EXPECT_GT(*sitter.Pace(), 5 * kMs);
}

// How long a block only the slow peer announced is held for the fast one: what asking the slow
// one is expected to cost more, unless the fast one is known to announce blocks later than that
// after the first peer does (the hold would end first: the slow peer would be asked late, and
// the fast one too once it announces the block).
TEST(AnswerPace, ClearlyFasterNeedsHalfTheTimeAndTheMargin) {
    struct Case {
        const char* name;
        std::vector<int64_t> fast_ms;
        std::vector<int64_t> slow_ms;  // own answers
        std::vector<int64_t> slow_sat_ms;  // requests taken over after this long
        bool clearly_faster;
        int64_t wait_for_faster_ms;
        std::vector<int64_t> fast_shows_after_ms{};  // the fast peer's showings after the first peer's
    };
    const Case cases[] = {
        {"latency differences between honest links", {100}, {450}, {}, false, 350},
        {"slower, but not by half", {1000}, {1800}, {}, false, 800},
        {"answers just before the deadline", {100}, {1900}, {}, true, 1800},
        {"sat on a request another peer settled", {100}, {}, {2300}, true, 1000},
        {"a late peer that answers", {100}, {6000}, {}, true, 5900},
        {"sat, but only a little", {100}, {}, {400}, false, 300},
        {"nothing known of the slow one", {100}, {}, {}, false, 1000},
        {"nothing known of the fast one", {}, {2000}, {}, false, 1000},
        {"the fast one announces within the hold", {100}, {6000}, {}, true, 5900, {4000, 4500, 4300}},
        {"the fast one announces after the hold", {100}, {2400}, {}, true, 0, {4000, 4500, 4300}},
        {"after the hold once, within it usually", {100}, {2400}, {}, true, 2300, {0, 0, 0, 0, 0, 0, 0, 16'000}},
        {"after the hold of an unknown pace", {}, {2000}, {}, false, 0, {1500}},
        {"after the hold for a peer that only sat", {100}, {}, {2300}, true, 1000, {3100}},
        // The slow one not heard from at all, the fast one established: until the fast one's
        // usual showing and the margin, at least the round trip of an unknown pace, at most
        // twice the lowest deadline.
        {"established, the slow one not heard from", {100, 100, 100, 100}, {}, {}, false, 3500, {3000}},
        {"established, showing with the first", {100, 100, 100, 100}, {}, {}, false, 1000, {0}},
        {"established, showing far later", {100, 100, 100, 100}, {}, {}, false, 4000, {9000}},
        {"one answer, the slow one not heard from", {100}, {}, {}, false, 1000, {3000}},
        {"established, the slow one only sat", {100, 100, 100, 100}, {}, {2300}, true, 1000, {3000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerPace fast = Answering(c.fast_ms);
        for (const int64_t delay : c.fast_shows_after_ms) fast.NoteShowingDelay(delay * kMs);
        AnswerPace slow = Answering(c.slow_ms);
        for (const int64_t sat : c.slow_sat_ms) slow.NoteTakenOver(sat * kMs);
        EXPECT_EQ(AnswerPace::ClearlyFaster(fast, slow), c.clearly_faster);
        EXPECT_FALSE(AnswerPace::ClearlyFaster(slow, fast));
        EXPECT_EQ(AnswerPace::WaitForFaster(fast, slow), c.wait_for_faster_ms * kMs);
        EXPECT_EQ(AnswerPace::ShowsTooLateToWaitFor(fast, slow), c.wait_for_faster_ms == 0);
    }
}

// At start-up no peer has a record; once one has answered block after block clearly within the
// lowest deadline, a block that only peers not heard from have shown is held for it
// (WaitForFaster above). A few answers, a pace near the lowest deadline, a demoted record or a
// peer heard from already (by answering or by sitting) do not count.
TEST(AnswerPace, AnEstablishedFastPeerIsWaitedForBeforeOneNotHeardFrom) {
    AnswerPace demoted = Answering({100, 100, 100, 100});
    demoted.NoteTakenOver(3000 * kMs);
    demoted.NoteTakenOver(3000 * kMs);
    struct Case {
        const char* name;
        AnswerPace fast;
        AnswerPace slow;
        bool faster;
    };
    const Case cases[] = {
        {"established and fast, the other new", Answering({100, 100, 100, 100}), AnswerPace{}, true},
        {"three answers only", Answering({100, 100, 100}), AnswerPace{}, false},
        {"established near the lowest deadline", Answering({1600, 1600, 1600, 1600}), AnswerPace{}, false},
        {"demoted", demoted, AnswerPace{}, false},
        {"the other answered once", Answering({100, 100, 100, 100}), Answering({5000}), false},
        {"the other sat on a request", Answering({100, 100, 100, 100}), TakenOverAfter({2500}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AnswerPace::FasterThanUnheard(c.fast, c.slow), c.faster);
    }
}

// A request that has waited clearly longer than another peer takes is asked of that peer too,
// before the deadline of the peer waited on; a peer with no answers or a demoted one is not.
TEST(AnswerPace, AWaitClearlyLongerThanAnotherPeerTakes) {
    const AnswerPace fast = Answering({100});
    EXPECT_FALSE(AnswerPace::ClearlyFasterThanWait(fast, 550 * kMs));
    EXPECT_TRUE(AnswerPace::ClearlyFasterThanWait(fast, 650 * kMs));
    EXPECT_FALSE(AnswerPace::ClearlyFasterThanWait(AnswerPace{}, 10'000 * kMs));
    EXPECT_FALSE(AnswerPace::ClearlyFasterThanWait(TakenOverAfter({100, 100}), 10'000 * kMs));
}

// A few fast answers, the record a peer earns by serving a block or two at once before it sits,
// neither outrank nor count as clearly faster than a longer record; records of one length, or of
// any length once established, are ranked by their pace, and a peer not heard from comes last.
TEST(AnswerPace, AShorterRecordCannotOutrankALongerOne) {
    std::vector<int64_t> steady(AnswerPace::kEstablishedAnswers, 300);
    const AnswerPace established = Answering(steady);
    EXPECT_TRUE(established.Established());
    EXPECT_EQ(established.RecordLength(), AnswerPace::kEstablishedAnswers);
    const AnswerPace slow_established = Answering({5000, 5000, 5000, 5000, 5000, 5000});
    EXPECT_EQ(slow_established.RecordLength(), AnswerPace::kEstablishedAnswers);
    const AnswerPace twice = Answering({300, 300});
    EXPECT_FALSE(twice.Established());

    const AnswerPace earned_once = Answering({3});
    const AnswerPace earned_thrice = Answering({3, 2, 4});
    struct Case {
        const char* name;
        const AnswerPace& shorter;
        const AnswerPace& longer;
    };
    const Case cases[] = {
        {"once against established", earned_once, established},
        {"thrice against established", earned_thrice, established},
        {"once against a slow established", earned_once, slow_established},
        {"once against twice", earned_once, twice},
        {"thrice against a slow established", earned_thrice, slow_established},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GT(c.shorter.RankNanos(), c.longer.RankNanos());
        EXPECT_FALSE(AnswerPace::ClearlyFaster(c.shorter, c.longer));
        // A peer not heard from comes after both.
        EXPECT_LT(c.shorter.RankNanos(), AnswerPace{}.RankNanos());
    }
    // Within one length, the pace decides.
    EXPECT_TRUE(AnswerPace::ClearlyFaster(earned_once, Answering({2000})));
    EXPECT_LT(earned_once.RankNanos(), Answering({2000}).RankNanos());
    EXPECT_LT(established.RankNanos(), slow_established.RankNanos());
    EXPECT_TRUE(AnswerPace::ClearlyFaster(established, slow_established));
    // A longer record may still be clearly faster than a shorter one.
    EXPECT_TRUE(AnswerPace::ClearlyFaster(established, Answering({2000})));
    // A demoted record gives way, however long.
    AnswerPace demoted = slow_established;
    demoted.NoteTakenOver(20'000 * kMs);
    demoted.NoteTakenOver(20'000 * kMs);
    EXPECT_TRUE(AnswerPace::ClearlyFaster(earned_once, demoted));
    // However long it sat, an answer time keeps its record's length first.
    EXPECT_LT(Answering({1'000'000'000, 1'000'000'000, 1'000'000'000, 1'000'000'000}).RankNanos(),
              earned_thrice.RankNanos());
}

// A peer sitting on a request answers no sooner than it has sat so far: within its record's
// length it ranks as at least that slow, so among new sessions one holding a block past the lowest
// deadline comes after one holding none; a wait shorter than its pace changes nothing, and the
// length still comes first.
TEST(AnswerPace, APeerSittingOnARequestRanksAsAtLeastThatSlow) {
    const AnswerPace fresh;
    const AnswerPace earned_once = Answering({3});
    const AnswerPace established = Answering({300, 300, 300, 300});
    const AnswerPace slow_established = Answering({5000, 5000, 5000, 5000});
    struct Case {
        const char* name;
        const AnswerPace& first;
        int64_t first_sitting_ms;
        const AnswerPace& second;
        int64_t second_sitting_ms;
    };
    // `first` ranks before `second`.
    const Case before[] = {
        {"new, holding nothing, before new sitting 3 s", fresh, 0, fresh, 3000},
        {"new sitting 2.5 s before new sitting 3 s", fresh, 2500, fresh, 3000},
        {"one answer, holding nothing, before one answer sitting 2.5 s", earned_once, 0, earned_once, 2500},
        {"one answer sitting 60 s still before a new peer", earned_once, 60'000, fresh, 0},
        {"established sitting 1 s before a slow established", established, 1000, slow_established, 0},
        {"established holding nothing before established sitting 1 s", established, 0, established, 1000},
    };
    for (const Case& c : before) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(c.first.RankNanos(c.first_sitting_ms * kMs), c.second.RankNanos(c.second_sitting_ms * kMs));
    }
    // A peer that only sat a short while before another peer's copy came has no answer of its
    // own: that wait is a lower bound on its answer time, so it ranks no sooner than a peer not
    // heard from.
    EXPECT_GE(TakenOverAfter({883}).RankNanos(), fresh.RankNanos());
    // Waits shorter than what the rank counts already change nothing.
    EXPECT_EQ(fresh.RankNanos(1500 * kMs), fresh.RankNanos());
    EXPECT_EQ(slow_established.RankNanos(4000 * kMs), slow_established.RankNanos());
}

// A further peer holds one of the capped places of its block until its own deadline.
TEST(AnswerPace, AFurtherPeerHoldsItsPlaceUntilItsDeadline) {
    const AnswerPace fast = Answering({3});
    EXPECT_TRUE(AnswerPace::HoldsHelperPlace(fast, AnswerPace::kMinDeadlineNanos));
    EXPECT_FALSE(AnswerPace::HoldsHelperPlace(fast, AnswerPace::kMinDeadlineNanos + 1));
    const AnswerPace slow = Answering({6000, 6000});
    EXPECT_TRUE(AnswerPace::HoldsHelperPlace(slow, 6500 * kMs));
    EXPECT_FALSE(AnswerPace::HoldsHelperPlace(slow, slow.Deadline() + 1));
}

}  // namespace
}  // namespace brivane::node
