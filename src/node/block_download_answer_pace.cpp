// How fast a peer answers block requests, and the rules of block download that follow from it.

#include "node/block_download_answer_pace.h"

#include <algorithm>

namespace brivane::node {

bool AnswerPace::NoteOwnAnswer(int64_t elapsed) {
    elapsed = std::max<int64_t>(elapsed, 0);
    const bool in_time = elapsed <= Deadline();
    NoteLateCopy(elapsed);
    if (in_time) {
        taken_over_ = 0;
        sat_ = 0;
    }
    return in_time;
}

void AnswerPace::NoteLateCopy(int64_t elapsed) {
    elapsed = std::max<int64_t>(elapsed, 0);
    if (samples_ == 0) {
        smoothed_ = elapsed;
        deviation_ = elapsed / 2;
    } else {
        const int64_t error = elapsed - smoothed_;
        deviation_ += ((error < 0 ? -error : error) - deviation_) / 4;
        smoothed_ += error / 8;
    }
    ++samples_;
}

void AnswerPace::NoteShowingDelay(int64_t delay) {
    delay = std::clamp<int64_t>(delay, 0, kMaxShowingDelayNanos);
    showing_delay_ = showings_ == 0 ? delay : showing_delay_ + (delay - showing_delay_) / 8;
    ++showings_;
}

bool AnswerPace::NoteTakenOver(int64_t elapsed) {
    sat_ = std::max(sat_, elapsed);
    return ++taken_over_ == kTakeOversToDemote;
}

int64_t AnswerPace::Deadline() const {
    if (samples_ == 0) return kMinDeadlineNanos;
    return std::clamp(smoothed_ + 4 * deviation_, kMinDeadlineNanos, kMaxDeadlineNanos);
}

std::optional<int64_t> AnswerPace::Pace() const {
    if (samples_ == 0 && sat_ == 0) return std::nullopt;
    return std::max(samples_ == 0 ? 0 : smoothed_, sat_);
}

int64_t AnswerPace::RankNanos(int64_t sitting) const {
    // With no answer of its own, a record of requests sat on until another peer's copy came says
    // only that the peer answers no sooner than it sat: it ranks as at least as slow as a peer not
    // heard from (the lowest deadline), never before one for having sat a short while.
    const int64_t unanswered = samples_ == 0 ? kMinDeadlineNanos : 0;
    const int64_t pace =
        std::min(std::max({Pace().value_or(kMinDeadlineNanos), sitting, unanswered}), kShortRecordRankNanos - 1);
    return static_cast<int64_t>(kEstablishedAnswers - RecordLength()) * kShortRecordRankNanos + pace;
}

namespace {

// `fast` answers in at most half the time of `slow` and at least the margin sooner.
bool FasterBy(int64_t fast, int64_t slow) {
    return slow - fast >= AnswerPace::kFasterMarginNanos && slow >= 2 * fast;
}

}  // namespace

bool AnswerPace::ClearlyFaster(const AnswerPace& fast, const AnswerPace& slow) {
    if (fast.Demoted()) return false;
    if (slow.Demoted()) return true;
    if (fast.RecordLength() < slow.RecordLength()) return false;
    const std::optional<int64_t> fast_pace = fast.Pace();
    const std::optional<int64_t> slow_pace = slow.Pace();
    return fast_pace && slow_pace && FasterBy(*fast_pace, *slow_pace);
}

bool AnswerPace::FasterThanUnheard(const AnswerPace& fast, const AnswerPace& slow) {
    const std::optional<int64_t> fast_pace = fast.Pace();
    return !slow.Pace() && fast.Established() && !fast.Demoted() && fast_pace &&
           FasterBy(*fast_pace, kMinDeadlineNanos);
}

bool AnswerPace::ClearlyFasterThanWait(const AnswerPace& other, int64_t waited) {
    const std::optional<int64_t> pace = other.Pace();
    return !other.Demoted() && pace && FasterBy(*pace, waited);
}

namespace {

// The hold for `fast`'s announcement as its pace and `slow`'s set it (see WaitForFaster).
int64_t WaitByPace(const AnswerPace& fast, const AnswerPace& slow) {
    const std::optional<int64_t> fast_pace = fast.Pace();
    const std::optional<int64_t> slow_pace = slow.Pace();
    if (AnswerPace::FasterThanUnheard(fast, slow) && fast.ShowingDelay()) {
        return std::clamp<int64_t>(*fast.ShowingDelay() + AnswerPace::kFasterMarginNanos,
                                   AnswerPace::kWaitForFasterUnknownNanos,
                                   AnswerPace::kMaxWaitForFasterThanUnheardNanos);
    }
    if (!fast_pace || !slow_pace) return AnswerPace::kWaitForFasterUnknownNanos;
    const int64_t longest = slow.RecordLength() == 0 ? AnswerPace::kMaxWaitForFasterThanSitterNanos
                                                     : AnswerPace::kMaxWaitForFasterNanos;
    return std::clamp<int64_t>(*slow_pace - *fast_pace, 0, longest);
}

}  // namespace

bool AnswerPace::ShowsTooLateToWaitFor(const AnswerPace& fast, const AnswerPace& slow) {
    // A slow peer with no answers of its own brings no second copy when asked: its short hold
    // stays, and its deadline then starts at the usual moment.
    if (slow.RecordLength() == 0) return false;
    const std::optional<int64_t> shows_after = fast.ShowingDelay();
    return shows_after && *shows_after > WaitByPace(fast, slow);
}

int64_t AnswerPace::WaitForFaster(const AnswerPace& fast, const AnswerPace& slow) {
    return ShowsTooLateToWaitFor(fast, slow) ? 0 : WaitByPace(fast, slow);
}

}  // namespace brivane::node
