#pragma once
// Follows an external MIDI clock (0xF8 clock, 0xFA start, 0xFB continue,
// 0xFC stop, 0xF2 song position) and fills the transport record the host
// reads once per block. Runs on the audio thread inside the block callback,
// except setSampleRate (main thread, while the device rate is set).
#include <atomic>
#include <cstdint>

#include "dsp/devices/AudioIO.h"

class MidiClockSync {
public:
    MidiClockSync();
    virtual ~MidiClockSync() = default;
    virtual void setSampleRate(int rate);
    virtual void songPosition(int samplePos, int clocks);
    virtual void clockTick(int samplePos, int blockFrames, int offset, int timeMs);
    virtual void start(int samplePos);
    virtual void stop();
    virtual void continuePlayback();
    virtual void beginBlock(int blockStart, int frames);
    virtual AudioTimeInfo* timeInfo();

    int32_t latencySamples = 0;
    // Read-only views for tests and the host.
    double tempo() const { return tempo_; }
    bool locked() const { return locked_ != 0; }
    int32_t clockCount() const { return clockCount_; }

private:
    double clocksPerSample(double bpm) const;
    int32_t clockCount_ = 0;
    int32_t lastTimeMs_ = -1;
    int32_t blockFrames_ = 0, lastOffset_ = 0, lockOffset_ = 0;
    int32_t locked_ = 0, outliers_ = 0, tickInBlock_ = 0;
    int32_t blockStart_ = 0, blockLength_ = 0;
    int32_t running_ = 0, changed_ = 0, storedPosition_ = 0;
    double tempo_ = 120.0;
    std::atomic<double> sampleRate_{44100.0}; // set on the main thread
    double startPpq_ = 0, endPpq_ = 0;
    AudioTimeInfo info_;
};
