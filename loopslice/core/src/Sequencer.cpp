/*
 * Plays the segments of a looped sample in order and in time with a tempo, by counting down
 * 64-frame blocks to the next segment start. Control calls only leave a command or a setting under
 * stateLock_; render picks them up with tryLock, so it does not wait for a caller. The segment
 * list is swapped under segmentLock_, which render also holds while it walks the list. Segment
 * times are kept in output frames, rounded to whole blocks, and the unused part of a block is
 * saved for the next render call.
 */
#include "loopslice/core/Sequencer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>

#include "loopslice/core/Helpers.h"

namespace qlx {

// The result is in thousandths of a beat per minute: 88200 frames at 44100 with 4 beats last 1/30
// minute and give 120000. An empty or negative length gives 0, which callers treat as no tempo.
int32_t tempoFromLength(int64_t frames, int32_t rate, int64_t beats)
{
    const double m = double(frames) / (double(rate) * 60.0);
    if (!(m > 0.0))
        return 0;
    double t = double(beats) / m * 1000.0 + 0.5;
    t = std::min(t, 999999.0);
    return truncToInt(std::trunc(t));
}

// The clamp leaves a margin of 64 at both ends so that rounding to a multiple cannot overflow.
int32_t round64(int64_t x)
{
    const int32_t v = int32_t(std::clamp<int64_t>(x, INT32_MIN + 64, INT32_MAX - 64));
    return roundToMultiple(v, 64);
}

CRendivoSequencer::CRendivoSequencer(const C16BitWaveSample* sample)
    : sample_(sample)
    , sampler_(sample, sample->rate())
    , equalizer_(sample->rate())
{
    const int32_t t = originalTempo();
    if (t != 0)
        tempo_ = clampInt(t, kMinTempo, kMaxTempo);
}

// The segment list is copied in depth because each object deletes its own; the sample and slices
// stay shared. Transport state and pending output are not carried over.
CRendivoSequencer::CRendivoSequencer(const CRendivoSequencer& o)
    : sample_(o.sample_)
    , slices_(o.slices_)
    , sampler_(o.sampler_)
    , equalizer_(o.equalizer_)
    , flag_(o.flag_)
    , tempo_(o.tempo_)
    , numerator_(o.numerator_)
    , denominator_(o.denominator_)
    , bars_(o.bars_)
    , beats_(o.beats_)
    , processing_(o.processing_)
{
    if (o.segments_)
        segments_ = copySegmentList(*o.segments_);
}

CRendivoSequencer::~CRendivoSequencer()
{
    delete segments_;
}

void CRendivoSequencer::setSliceSequence(const CSliceSequence* slices)
{
    slices_ = slices;
    rebuildSegments();
}

void CRendivoSequencer::rebuildSegments()
{
    installSegments(buildSegmentList(*sample_, slices_, flag_, processing_));
}

// Takes ownership of list. The old one is deleted after the unlock: by then render can no longer
// be reading it, and the lock is held just for the pointer swap.
void CRendivoSequencer::installSegments(CSegmentList* list)
{
    segmentLock_.lock();
    CSegmentList* old = segments_;
    segments_ = list;
    segmentLock_.unlock();
    delete old;
}

bool CRendivoSequencer::hasSegments() const
{
    return segments_ && !segments_->empty();
}

int32_t CRendivoSequencer::segmentCount() const
{
    return segments_ ? int32_t(segments_->size()) : 0;
}

CSegment CRendivoSequencer::segmentByIndex(int32_t i) const
{
    if (!segments_ || i < 0)
        return CSegment();
    auto it = segments_->at(size_t(i));
    return it == segments_->end() ? CSegment() : *it;
}

void CRendivoSequencer::startSegmentByIndex(int32_t i)
{
    sampler_.startSegment(segmentByIndex(i));
    equalizer_.setMode(processing_);
}

// Snaps the start position to the beginning of the segment that holds it and leaves the launch to
// the next render call. It does nothing during playback.
void CRendivoSequencer::start()
{
    NSKestrum::CSpinLockGuard g(stateLock_);
    if (playState_ == 2)
        return;
    startSegment_ = segmentAt(nextStart_);
    command_ = 1;
    nextStart_ = startSegment_.start;
}

void CRendivoSequencer::stop()
{
    NSKestrum::CSpinLockGuard g(stateLock_);
    command_ = 3;
}

void CRendivoSequencer::resetStartPosition()
{
    NSKestrum::CSpinLockGuard g(stateLock_);
    const bool stopped = playState_ == 0 || playState_ == 1 || command_ == 3;
    if (!stopped || !hasSegments())
        return;
    const CSegment f = firstLoopSegment();
    nextStart_ = f.start;
    // If no segment starts inside the loop, the first one found can lie at or past loopEnd. The
    // last segment before it is used instead, so that playback starts ahead of the loop end.
    if (f.start >= sample_->loopEnd() && segments_->front().start != f.start) {
        CSegment before = segments_->front();
        for (const CSegment& s : *segments_) {
            if (s.start >= f.start)
                break;
            before = s;
        }
        nextStart_ = before.start;
    }
}

bool CRendivoSequencer::isStopped()
{
    NSKestrum::CSpinLockGuard g(stateLock_);
    return playState_ == 0 || playState_ == 1 || command_ == 3;
}

void CRendivoSequencer::setMode(bool processing)
{
    NSKestrum::CSpinLockGuard g(stateLock_);
    processing_ = processing;
}
// Nothing is rescheduled here: render compares tempo_ with savedTempo_ and rescales the running
// countdown.
void CRendivoSequencer::setTempo(int32_t tempo)
{
    NSKestrum::CSpinLockGuard g(stateLock_);
    tempo_ = tempo;
}
void CRendivoSequencer::setFlag(bool flag)
{
    NSKestrum::CSpinLockGuard g(stateLock_);
    flag_ = flag;
}
void CRendivoSequencer::setTimeSignature(int32_t numerator, int32_t denominator)
{
    NSKestrum::CSpinLockGuard g(stateLock_);
    numerator_ = numerator;
    denominator_ = denominator;
}
void CRendivoSequencer::setBars(int32_t bars)
{
    NSKestrum::CSpinLockGuard g(stateLock_);
    bars_ = bars;
}
void CRendivoSequencer::setBeats(int32_t beats)
{
    NSKestrum::CSpinLockGuard g(stateLock_);
    beats_ = beats;
}

void CRendivoSequencer::setOutputRate(int32_t rate)
{
    sampler_.setRate(rate);
    equalizer_.setRate(rate);
}

int32_t CRendivoSequencer::sampleRate() const
{
    return clampInt(sample_->rate(), kMinOutputRate, kMaxOutputRate);
}

int32_t CRendivoSequencer::originalTempo() const
{
    return tempoFromLength(int64_t(sample_->loopEnd()) - sample_->loopStart(), sampleRate(),
        loopLengthInBeats(bars_, numerator_, beats_));
}

// Converts sample frames to output frames. At equal rates, an original tempo of 120000 and a tempo
// of 60000 turn 1000 frames into 2000.
int32_t CRendivoSequencer::toOutput(int64_t x, bool scaled) const
{
    double v = double(x);
    if (scaled && tempo_ > 0)
        v = double(originalTempo()) * v / double(tempo_);
    return truncToInt(std::trunc(double(outputRate()) * v / double(sampleRate()) + 0.5));
}

// Returns the last segment starting at or before p, or the first if p precedes them all. The early
// break relies on the list being sorted by start.
CSegment CRendivoSequencer::segmentAt(int32_t p) const
{
    if (!segments_ || segments_->empty())
        return CSegment();
    CSegment found = segments_->front();
    for (const CSegment& s : *segments_) {
        if (s.start > p)
            break;
        found = s;
    }
    return found;
}

// Finds the first segment starting at or after loopStart, else the last segment. With starts 0,
// 400 and 900, a loopStart of 400 gives 400, and both 500 and 1000 give 900.
CSegment CRendivoSequencer::firstLoopSegment() const
{
    if (!segments_ || segments_->empty())
        return CSegment();
    const int32_t ls = sample_->loopStart();
    auto it = segments_->begin();
    auto found = it;
    for (; it != segments_->end() && it->start <= ls; ++it)
        found = it;
    if (found->start < ls) {
        auto nx = std::next(found);
        return nx == segments_->end() ? segments_->back() : *nx;
    }
    return *found;
}

// Before loopEnd, a successor at or past loopEnd is replaced by the first loop segment. From
// loopEnd on, playback runs to the end of the list and wraps to the front. With starts 0, 500,
// 1000, 1500 and a loop of 500 to 1500, 1000 leads to 500 and 1500 leads to 0.
CSegment CRendivoSequencer::nextSegmentAfter(int32_t p) const
{
    if (!segments_ || segments_->empty())
        return CSegment();
    const int32_t ls = sample_->loopStart(), le = sample_->loopEnd();
    auto s = segments_->begin();
    for (auto it = segments_->begin(); it != segments_->end() && it->start <= p; ++it)
        s = it;
    const auto after = std::next(s);
    if (p < le) {
        CSegment candidate;
        if (p >= s->start) {
            if (after == segments_->end()) {
                const CSegment f = firstLoopSegment();
                if (p < ls || f.start < ls)
                    return segments_->front();
                return f;
            }
            candidate = *after;
        } else {
            candidate = *s;
        }
        return candidate.start >= le ? firstLoopSegment() : candidate;
    }
    if (p < s->start)
        return *s;
    return after == segments_->end() ? segments_->front() : *after;
}

// Rebuilds the time of currentStart_ by walking up to it from the first segment, since each
// segment must come at least one block after the previous one. At unchanged speed, starts 0, 10
// and 128 get times 0, 64 and 128. The list must not be empty.
void CRendivoSequencer::scheduleCurrent()
{
    const int32_t ls = sample_->loopStart();
    const bool inLoop = currentStart_ >= ls;
    const int32_t origin = inLoop ? ls : 0;
    const CSegment first = inLoop ? firstLoopSegment() : segments_->front();
    int32_t t = round64(toOutputFrames(int64_t(first.start) - origin));
    bool after = false;
    for (const CSegment& s : *segments_) {
        if (!after) {
            after = s.start == first.start;
            continue;
        }
        if (s.start > currentStart_)
            break;
        t = std::max(round64(toOutputFrames(int64_t(s.start) - origin)), round64(int64_t(t) + 64));
    }
    scheduledTime_ = t;
    scheduleStep_ = 0;
}

// Adding scheduleStep_ first moves scheduledTime_ from the previous segment to the current one.
// Times count from loopStart inside the loop and from the sample start before it.
void CRendivoSequencer::scheduleNext()
{
    const int32_t c = currentStart_, x = nextStart_;
    const int32_t ls = sample_->loopStart(), le = sample_->loopEnd();
    scheduledTime_ = round64(int64_t(scheduledTime_) + scheduleStep_);
    if (x > c) {
        // On entering the loop, the countdown still uses the old origin. scheduledTime_ is then
        // moved to the loop origin with a step of 0, or the next call would add the distance
        // twice.
        if (c < ls && ls <= x) {
            const int32_t t = std::max(round64(toOutputFrames(x)), round64(int64_t(scheduledTime_) + 64));
            countdown_ = int32_t(std::clamp<int64_t>(int64_t(t) - scheduledTime_, INT32_MIN, INT32_MAX));
            scheduledTime_ = round64(toOutputFrames(int64_t(x) - ls));
            scheduleStep_ = 0;
        } else {
            const int64_t v = (x < ls && c < ls) ? x : int64_t(x) - ls;
            const int32_t t = std::max(round64(toOutputFrames(v)), round64(int64_t(scheduledTime_) + 64));
            countdown_ = scheduleStep_
                = int32_t(std::clamp<int64_t>(int64_t(t) - scheduledTime_, INT32_MIN, INT32_MAX));
        }
    } else {
        // Going back inside the loop, the wait is the rest of the loop plus the target's offset.
        // At unchanged speed, a loop of 640 to 6400 with c = 5120 and x = 640 waits 5760 + 0 -
        // 4480 = 1280 frames.
        if (ls <= c && c < le) {
            const int64_t xp = x >= ls ? int64_t(x) - ls : x;
            countdown_ = std::max(round64(int64_t(toOutputFrames(int64_t(le) - ls)) + toOutputFrames(xp)
                                      - toOutputFrames(int64_t(c) - ls)),
                64);
        } else {
            countdown_ = std::max(round64(int64_t(toOutputFrames(sample_->frameCount())) + toOutputFrames(x)
                                      - toOutputFrames(c)),
                64);
        }
        scheduledTime_ = round64(toOutputFrames(x >= ls ? int64_t(x) - ls : int64_t(x)));
        scheduleStep_ = 0;
    }
    savedTempo_ = tempo_;
}

void CRendivoSequencer::renderBlock(float* const buffers[2])
{
    sampler_.render(buffers);
    equalizer_.process(buffers);
}

// Without a right buffer, that channel goes to scratch_, so the equalizer still gets two channels.
void CRendivoSequencer::renderForExport(float* const buffers[2])
{
    if (buffers[1]) {
        renderBlock(buffers);
        return;
    }
    float* const pair[2] = {buffers[0], scratch_};
    renderBlock(pair);
}

void CRendivoSequencer::resetVoices()
{
    sampler_.resetVoices();
    equalizer_.reset();
    equalizer_.setMode(processing_);
}

void CRendivoSequencer::render(float* const buffers[2], int32_t n)
{
    // If the lock is taken, the command stays in place for a later call.
    if (stateLock_.tryLock()) {
        if (command_ == 1) {
            // A failed tryLock keeps command_ at 1 so that the start is tried again; an empty list
            // drops it. scheduleCurrent must run before scheduleNext, which measures the countdown
            // from scheduledTime_.
            if (segmentLock_.tryLock()) {
                if (segments_ && !segments_->empty()) {
                    playState_ = 2;
                    currentStart_ = startSegment_.start;
                    scheduleCurrent();
                    nextStart_ = nextSegmentAfter(currentStart_).start;
                    scheduleNext();
                    sampler_.startSegment(startSegment_);
                    equalizer_.setMode(processing_);
                }
                segmentLock_.unlock();
                command_ = 0;
            }
        } else if (command_ == 3) {
            // State 1 lasts while the release fades out; the block loop below turns it into 0 once
            // the sampler is idle.
            playState_ = 1;
            sampler_.releaseAll();
            command_ = 0;
        } else {
            command_ = 0;
        }
        stateLock_.unlock();
    }
    int32_t offset = 0;
    // The unplayed samples sit at the end of the saved block. After a call with n = 100, one full
    // block and 36 samples are used and 28 remain, so the next call reads from index 36.
    if (pendingCount_ > 0 && n > 0) {
        const int32_t k = std::min(n, pendingCount_);
        std::memcpy(buffers[0], pendingLeft_ + (64 - pendingCount_), size_t(k) * sizeof(float));
        if (buffers[1])
            std::memcpy(buffers[1], pendingRight_ + (64 - pendingCount_), size_t(k) * sizeof(float));
        pendingCount_ -= k;
        n -= k;
        offset = k;
    }
    while (n > 0) {
        if (stateLock_.tryLock()) {
            if (playState_ == 1 && sampler_.isIdle())
                playState_ = 0;
            if (playState_ == 2) {
                // Times were computed for savedTempo_, so halving the tempo turns a countdown of
                // 640 into 1280. The 64-bit product avoids overflow.
                if (tempo_ != savedTempo_ && tempo_ > 0) {
                    auto rescale = [&](int32_t v) { return round64(int64_t(v) * savedTempo_ / tempo_); };
                    countdown_ = rescale(countdown_);
                    scheduleStep_ = rescale(scheduleStep_);
                    scheduledTime_ = rescale(scheduledTime_);
                    savedTempo_ = tempo_;
                }
                countdown_ -= 64;
                // If the list is being swapped, the countdown stays at or below zero and the next
                // block tries again.
                if (countdown_ <= 0 && segmentLock_.tryLock()) {
                    currentStart_ = nextStart_;
                    nextStart_ = nextSegmentAfter(currentStart_).start;
                    scheduleNext();
                    const CSegment s = segmentAt(currentStart_);
                    // nextStart_ may come from a list that has since been replaced. If no segment
                    // starts exactly there, none is triggered, but the schedule moves on.
                    if (s.start == currentStart_) {
                        sampler_.startSegment(s);
                        equalizer_.setMode(processing_);
                    }
                    segmentLock_.unlock();
                }
            }
            stateLock_.unlock();
        }
        // The break comes after the countdown because the partial block below also renders a full
        // 64 frames.
        if (n < 64)
            break;
        float* const at[2] = {buffers[0] + offset, buffers[1] ? buffers[1] + offset : nullptr};
        if (at[1])
            renderBlock(at);
        else
            renderForExport(at);
        offset += 64;
        n -= 64;
    }
    if (n > 0) {
        float* const pending[2] = {pendingLeft_, pendingRight_};
        renderBlock(pending);
        std::memcpy(buffers[0] + offset, pendingLeft_, size_t(n) * sizeof(float));
        if (buffers[1])
            std::memcpy(buffers[1] + offset, pendingRight_, size_t(n) * sizeof(float));
        pendingCount_ = 64 - n;
    }
}

} // namespace qlx
