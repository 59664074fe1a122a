#pragma once
// A PCM backend for tests: named devices with chosen formats and a virtual
// clock. Playback streams keep every frame written; the frames "played" are
// those the test advances the clock by, so avail and delay follow a
// scripted cursor. Capture streams deliver a ramp of frames the clock made
// available. A write can be held ("stuck") until the test lets it go.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/devices/PcmBackend.h"

class TFakePcmBackend : public TPcmBackend {
public:
    struct Device {
        std::string name;
        std::string description;
        bool playback = true;
        bool capture = false;
        std::vector<int32_t> rates{8000, 11025, 22050, 32000, 44100, 48000, 64000, 88200, 96000, 192000};
        int32_t minChannels = 1, maxChannels = 2;
        int openError = 0; // answered by open when not 0
        int configureError = 0; // answered by configure when not 0
    };
    // What one opened stream did.
    struct Stream {
        std::string name;
        bool capture = false;
        bool open = true;
        int32_t rate = 0, channels = 0, period = 0, buffer = 0;
        std::vector<int16_t> written; // every frame written (playback)
        long played = 0; // frames the virtual clock consumed
        long captured = 0; // frames the virtual clock produced (capture)
        long read = 0; // frames read (capture)
        long writes = 0;
        long underruns = 0;
        bool xrun = false;
        long staleDelay = 0;
    };

    std::vector<Device> devices;
    // Unpaced: writes always find room (the clock follows the writes).
    bool unpaced = false;
    bool realTimeStreams = false;

    void list(bool capture, std::vector<TPcmDeviceInfo>& out) override;
    std::unique_ptr<TPcmStream> open(
        const std::string& name, bool capture, bool nonBlocking, int* error) override;
    bool probe(
        const std::string& name, bool capture, const TPcmFormat* formats, int count, bool* accepted) override;
    std::string errorText(int error) override;
    bool realTime() const override { return realTimeStreams; }

    // The virtual clock: every open playback stream plays `frames` more (at
    // most what was written), every capture stream gets `frames` more.
    void advance(long frames);
    // Makes writes block until release() (a stuck driver).
    void holdWrites();
    void release();
    // Every open playback stream underruns now: what was queued is lost,
    // avail and writes answer -EPIPE and the delay keeps its last value (as
    // some plugins do) until the stream is prepared again.
    void underrunNext();
    // Writes waiting for release() now.
    int blockedWrites();

    // Snapshot of the streams opened so far (in open order).
    std::vector<Stream> streams();
    Stream lastStream(bool capture);

private:
    friend class FakeStream;
    Device* find(const std::string& name);
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    int blockedWrites_ = 0;
    std::vector<Stream> streams_;
};
