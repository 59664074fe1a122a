/*
 * Turns incoming MIDI clock ticks into a smoothed tempo and a musical position for the audio
 * block. Each block needs beginBlock, then its ticks, then one timeInfo, which keeps the predicted
 * end of this block as the start of the next. Ticks adjust tempo_ and clockCount_; timeInfo
 * compares that count with the prediction and steers towards it. Until the tempo has locked,
 * timeInfo answers with flags 0.
 */
#include "dsp/devices/MidiClockSync.h"

#include "dsp/devices/TimeInfoFlags.h"

MidiClockSync::MidiClockSync()
{
    info_ = AudioTimeInfo{};
    info_.sampleRate = 44100;
    info_.tempo = 120;
    info_.timeSigNumerator = 4;
    info_.timeSigDenominator = 4;
}

void MidiClockSync::setSampleRate(int rate)
{
    sampleRate_.store(rate, std::memory_order_relaxed);
}

void MidiClockSync::beginBlock(int blockStart, int frames)
{
    blockStart_ = blockStart;
    blockLength_ = frames;
    tickInBlock_ = 0;
}

void MidiClockSync::songPosition(int, int clocks)
{
    storedPosition_ = clocks;
    if (running_)
        clockCount_ = clocks;
}

void MidiClockSync::start(int)
{
    // Takes the position songPosition left and clears it, so a later start without a new song
    // position begins at 0.
    clockCount_ = storedPosition_;
    storedPosition_ = 0;
    locked_ = 0;
    running_ = 1;
    changed_ = 1;
}

void MidiClockSync::continuePlayback()
{
    start(0);
}

void MidiClockSync::stop()
{
    running_ = 0;
    changed_ = 1;
}

void MidiClockSync::clockTick(int samplePos, int blockFrames, int offset, int timeMs)
{
    tickInBlock_ = 1;
    if (samplePos == 0) {
        lastOffset_ = offset;
        blockFrames_ = blockFrames;
        return;
    }
    clockCount_ += 1;
    blockFrames_ = blockFrames;
    lastOffset_ = offset;
    // Two ticks in the same millisecond would divide by zero below; the second is counted but not
    // timed.
    if (timeMs == lastTimeMs_)
        return;
    // Millisecond stamps wrap; the distance between two is taken modulo 2^32.
    const int32_t elapsedMs = int32_t(uint32_t(timeMs) - uint32_t(lastTimeMs_));
    const double measured = 60000.0 / (24.0 * double(elapsedMs));
    lastTimeMs_ = timeMs;
    if (locked_) {
        const double q = measured / tempo_;
        if (q > 1.1 || q < 0.9)
            outliers_ += 1;
        else
            outliers_ = 0;
        if (outliers_ > 10) {
            tempo_ = 0;
            startPpq_ = endPpq_ = 0;
            outliers_ = 0;
            locked_ = 0;
            return;
        }
    } else {
        // While unlocked, the first measurement is taken whole and later ones are blended in until
        // one falls within 3 % of the estimate: at 120, a tick after 21 ms measures 119.05, ratio
        // 0.992, and locks if offset is not 0.
        const double q = tempo_ != 0 ? measured / tempo_ : 0.0;
        if (tempo_ != 0 && q >= 0.97 && q <= 1.03 && offset != 0) {
            startPpq_ = endPpq_ = 0;
            lockOffset_ = offset;
        } else {
            tempo_ = tempo_ == 0 ? measured : 0.7 * tempo_ + 0.3 * measured;
            return;
        }
    }
    tempo_ = 0.99 * tempo_ + 0.01 * measured;
    if (tempo_ < 30)
        tempo_ = 30;
    if (tempo_ > 240)
        tempo_ = 240;
    locked_ = 1;
}

double MidiClockSync::clocksPerSample(double bpm) const
{
    const double rate = sampleRate_.load(std::memory_order_relaxed);
    if (bpm <= 0 || rate <= 0)
        return 0.0;
    return 1.0 / ((rate / (bpm / 60.0)) * (1.0 / 24.0));
}

AudioTimeInfo* MidiClockSync::timeInfo()
{
    info_.samplePos = blockStart_;
    info_.sampleRate = sampleRate_.load(std::memory_order_relaxed);
    if (!locked_) {
        info_.flags = 0;
        return &info_;
    }
    double t, s;
    if (!tickInBlock_) {
        info_.tempo = tempo_;
        // Without ticks the position runs on by prediction, but more than two quarter notes ahead
        // of the count the lock is given up.
        if (endPpq_ > double(clockCount_) / 24.0 + 2.0) {
            info_.ppqPos = endPpq_;
            locked_ = 0;
            info_.flags = 0;
            return &info_;
        }
        t = tempo_;
        s = endPpq_;
    } else {
        const double c = clocksPerSample(tempo_);
        const double p = (double(clockCount_) - double(lastOffset_) * c) / 24.0;
        s = endPpq_ != 0 ? endPpq_ : (double(clockCount_) - double(lockOffset_) * c) / 24.0;
        double e = p - s;
        // An error above a tenth of a quarter note jumps to the measured position; a smaller one
        // bends the tempo instead: 0.05 at tempo 120 adds about 1.33.
        if (e > 0.1 || e < -0.1) {
            s = p;
            e = 0;
        }
        double k = 0;
        if ((e >= 0.01 || e <= -0.01) && lastOffset_ != 0)
            k = e * 11.111111111111111 * tempo_ * 0.02;
        t = tempo_ + k;
        info_.tempo = t;
    }
    const double c = clocksPerSample(t);
    startPpq_ = s;
    endPpq_ = s + double(blockLength_) * c / 24.0;
    info_.ppqPos = s + double(latencySamples) * c / 24.0;
    int32_t flags = kTimeInfoPpqValid | kTimeInfoTempoValid;
    if (running_)
        flags |= kTimeInfoPlaying;
    if (changed_) {
        flags |= kTimeInfoChanged;
        changed_ = 0;
    }
    info_.flags = flags;
    return &info_;
}
