#pragma once
// PCM streams for the ALSA audio devices: a small interface over ALSA's PCM
// API, so that the devices can run on a fake with a virtual clock in tests.
//
// Samples are always signed 16-bit, interleaved, native byte order. Errors
// are negative errno values as ALSA answers them (-EPIPE for an xrun, -EAGAIN
// when a non-blocking stream has no room).
//
// Threads: open, probe, list and close run on the main thread; a stream's
// transfer calls (writei, readi, avail, delay, wait, recover) on the one
// device thread that streams it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TPcmDeviceInfo {
    std::string name; // the ALSA name ("default", "plughw:CARD=PCH,DEV=0")
    std::string description; // card name for hardware devices, else empty
};

struct TPcmFormat {
    int32_t rate;
    int32_t channels;
};

class TPcmStream {
public:
    virtual ~TPcmStream() = default;
    // Sets the hardware and software parameters: S16, `channels`, `rate`
    // exactly; period and buffer as near as the device allows. The stream
    // starts by itself with the first frame written. 0 or a negative errno.
    virtual int configure(int32_t rate, int32_t channels, int32_t periodFrames, int32_t bufferFrames) = 0;
    // Frames transferred, or a negative errno.
    virtual long writei(const int16_t* frames, long count) = 0;
    virtual long readi(int16_t* frames, long count) = 0;
    // Frames that can be written (playback) or read (capture) now.
    virtual long avail() = 0;
    // Frames between the application pointer and the speaker (or microphone).
    virtual long delay() = 0;
    virtual int start() = 0;
    virtual int drop() = 0;
    // Prepares the stream again after an xrun or a suspend.
    virtual int recover(int error) = 0;
    // Waits until the stream can transfer: 1 ready, 0 time-out, or a negative errno.
    virtual int wait(int timeoutMs) = 0;
};

class TPcmBackend {
public:
    virtual ~TPcmBackend() = default;
    // The playback (capture) PCMs in the order the devices list them.
    virtual void list(bool capture, std::vector<TPcmDeviceInfo>& out) = 0;
    // Null on failure with *error set.
    virtual std::unique_ptr<TPcmStream> open(
        const std::string& name, bool capture, bool nonBlocking, int* error)
        = 0;
    // Whether the PCM takes each format as S16; false when it cannot be opened.
    virtual bool probe(
        const std::string& name, bool capture, const TPcmFormat* formats, int count, bool* accepted)
        = 0;
    virtual std::string errorText(int error) = 0;
    // False when a virtual clock drives the streams: the devices then start no
    // timer of their own and are ticked by the caller.
    virtual bool realTime() const { return true; }
};

// The backend of the devices created from now on; null restores ALSA.
void dspSetPcmBackend(TPcmBackend* backend);
TPcmBackend* dspPcmBackend();
