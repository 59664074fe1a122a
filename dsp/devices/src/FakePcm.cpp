/*
 * Simulates PCM playback and capture devices in memory, with a virtual clock in place of hardware.
 * Opening a device appends a record to the backend's stream list, and the returned stream object
 * finds that record by index. Writes append samples to it and reads generate a ramp, while
 * advance() moves the played and captured positions unless the backend is unpaced. Stream calls
 * and test controls share this state under one mutex, so the backend must outlive its streams.
 */
#include "dsp/devices/FakePcm.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

class FakeStream : public TPcmStream {
public:
    FakeStream(TFakePcmBackend* owner, size_t index, TFakePcmBackend::Device device)
        : owner_(owner)
        , index_(index)
        , device_(std::move(device))
    {
    }
    // The record stays in the list marked closed, so its samples and counters can still be
    // inspected and later indexes do not shift.
    ~FakeStream() override
    {
        std::lock_guard<std::mutex> l(owner_->mutex_);
        s().open = false;
    }

    int configure(int32_t rate, int32_t channels, int32_t period, int32_t buffer) override
    {
        if (device_.configureError)
            return device_.configureError;
        if (channels < device_.minChannels || channels > device_.maxChannels)
            return -EINVAL;
        if (std::find(device_.rates.begin(), device_.rates.end(), rate) == device_.rates.end())
            return -EINVAL;
        std::lock_guard<std::mutex> l(owner_->mutex_);
        s().rate = rate;
        s().channels = channels;
        // Floors keep the sizes usable: a period of 0 becomes 1 and a buffer of 0 becomes 2.
        s().period = std::max(period, 1);
        s().buffer = std::max(buffer, 2);
        return 0;
    }
    long writei(const int16_t* f, long n) override
    {
        std::unique_lock<std::mutex> l(owner_->mutex_);
        if (owner_->held_) {
            ++owner_->blockedWrites_;
            // Waiting gives up the mutex, so release() and other streams can proceed while this
            // write is parked.
            owner_->released_.wait(l, [&] { return !owner_->held_; });
            --owner_->blockedWrites_;
        }
        // Looked up only after the wait: an open() in the meantime may have grown the list and
        // moved its records.
        TFakePcmBackend::Stream& st = s();
        if (st.xrun)
            return -EPIPE;
        if (owner_->unpaced)
            st.played = long(st.written.size() / size_t(st.channels));
        // Samples are interleaved, so size divided by channels gives frames. With a buffer of 512,
        // 1000 frames written and 600 played, 400 are queued and 112 fit; a write of 256 is then
        // cut to 112.
        const long room = st.buffer - (long(st.written.size() / size_t(st.channels)) - st.played);
        if (room <= 0)
            return -EAGAIN;
        n = std::min(n, room);
        st.written.insert(st.written.end(), f, f + n * st.channels);
        ++st.writes;
        return n;
    }
    long readi(int16_t* f, long n) override
    {
        std::lock_guard<std::mutex> l(owner_->mutex_);
        TFakePcmBackend::Stream& st = s();
        // Unpaced capture makes exactly the requested frames available, so the read is never
        // short.
        if (owner_->unpaced)
            st.captured = st.read + n;
        n = std::min(n, st.captured - st.read);
        if (n <= 0)
            return -EAGAIN;
        // A ramp: frame k of channel c holds (k * 8 + c) as a 16-bit value.
        for (long k = 0; k < n; ++k)
            for (int c = 0; c < st.channels; ++c)
                f[k * st.channels + c] = int16_t(((st.read + k) * 8 + c) & 0xFFFF);
        // The position carries over, so the next read continues the ramp where this one ended.
        st.read += n;
        return n;
    }
    long avail() override
    {
        std::lock_guard<std::mutex> l(owner_->mutex_);
        TFakePcmBackend::Stream& st = s();
        if (st.capture)
            return owner_->unpaced ? st.buffer : st.captured - st.read;
        if (st.xrun)
            return -EPIPE;
        if (owner_->unpaced)
            return st.buffer;
        // The floor of 1 avoids dividing by zero when no channel count is set.
        return st.buffer - (long(st.written.size() / size_t(std::max(st.channels, 1))) - st.played);
    }
    long delay() override
    {
        std::lock_guard<std::mutex> l(owner_->mutex_);
        TFakePcmBackend::Stream& st = s();
        if (st.capture)
            return st.captured - st.read;
        // Like some plugins, the delay of a stopped stream is the last one known.
        if (st.xrun)
            return st.staleDelay;
        return long(st.written.size() / size_t(std::max(st.channels, 1))) - st.played;
    }
    int start() override { return 0; }
    int drop() override { return 0; }
    int recover(int) override
    {
        std::lock_guard<std::mutex> l(owner_->mutex_);
        s().xrun = false;
        return 0;
    }
    // Must be called without the mutex held, because avail() locks it and it is not recursive.
    int wait(int) override
    {
        // The virtual clock moves only when the test says so: do not spin meanwhile.
        if (avail() > 0)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }

private:
    // Callers hold the mutex and must not keep the reference after letting it go.
    TFakePcmBackend::Stream& s() { return owner_->streams_[index_]; }

    TFakePcmBackend* owner_;
    size_t index_;
    TFakePcmBackend::Device device_;
};

TFakePcmBackend::Device* TFakePcmBackend::find(const std::string& name)
{
    for (Device& d : devices)
        if (d.name == name)
            return &d;
    return nullptr;
}

void TFakePcmBackend::list(bool capture, std::vector<TPcmDeviceInfo>& out)
{
    out.clear();
    for (const Device& d : devices)
        if (capture ? d.capture : d.playback)
            out.push_back({d.name, d.description});
}

std::unique_ptr<TPcmStream> TFakePcmBackend::open(const std::string& name, bool capture, bool, int* error)
{
    Device* d = find(name);
    // A missing device and one lacking the requested direction both give -ENOENT; otherwise the
    // device's own openError decides, with 0 meaning success.
    int e = !d || !(capture ? d->capture : d->playback) ? -ENOENT : d->openError;
    if (error)
        *error = e;
    if (e)
        return nullptr;
    std::lock_guard<std::mutex> l(mutex_);
    Stream st;
    st.name = name;
    st.capture = capture;
    streams_.push_back(st);
    // The stream gets its own copy of the device, so later edits to the device list do not affect
    // it.
    return std::make_unique<FakeStream>(this, streams_.size() - 1, *d);
}

bool TFakePcmBackend::probe(
    const std::string& name, bool capture, const TPcmFormat* formats, int count, bool* accepted)
{
    Device* d = find(name);
    // On failure the accepted array is left untouched.
    if (!d || !(capture ? d->capture : d->playback) || d->openError)
        return false;
    for (int i = 0; i < count; ++i)
        accepted[i] = formats[i].channels >= d->minChannels && formats[i].channels <= d->maxChannels
            && std::find(d->rates.begin(), d->rates.end(), formats[i].rate) != d->rates.end();
    return true;
}

std::string TFakePcmBackend::errorText(int error)
{
    // Errors here are negative errno values, hence the sign change.
    return std::strerror(-error);
}

void TFakePcmBackend::advance(long frames)
{
    std::lock_guard<std::mutex> l(mutex_);
    for (Stream& st : streams_) {
        if (!st.open || st.xrun)
            continue;
        if (st.capture) {
            st.captured += frames;
        } else {
            const long written = long(st.written.size() / size_t(std::max(st.channels, 1)));
            // Playback stops at what was written: with 300 written and 200 played, advancing 256
            // gives 300. Running dry this way does not raise an xrun.
            st.played = std::min(written, st.played + frames);
        }
    }
}

void TFakePcmBackend::holdWrites()
{
    std::lock_guard<std::mutex> l(mutex_);
    held_ = true;
}

void TFakePcmBackend::release()
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        held_ = false;
    }
    // Several streams may be parked in writei(), so all are woken, after the lock is dropped so
    // they can take it at once.
    released_.notify_all();
}

void TFakePcmBackend::underrunNext()
{
    std::lock_guard<std::mutex> l(mutex_);
    for (Stream& st : streams_) {
        if (!st.open || st.capture || st.xrun)
            continue;
        const long written = long(st.written.size() / size_t(std::max(st.channels, 1)));
        // Saved before the queue is emptied: with 1000 written and 744 played, delay() keeps
        // reporting 256 until recover() clears the xrun.
        st.staleDelay = written - st.played;
        st.played = written;
        st.xrun = true;
        ++st.underruns;
    }
}

int TFakePcmBackend::blockedWrites()
{
    std::lock_guard<std::mutex> l(mutex_);
    return blockedWrites_;
}

std::vector<TFakePcmBackend::Stream> TFakePcmBackend::streams()
{
    std::lock_guard<std::mutex> l(mutex_);
    return streams_;
}

TFakePcmBackend::Stream TFakePcmBackend::lastStream(bool capture)
{
    std::lock_guard<std::mutex> l(mutex_);
    // Searches newest first and includes closed streams; without a match the result is a default
    // record.
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
        if (it->capture == capture)
            return *it;
    return {};
}
