/*
 * Plays and records 16-bit interleaved audio through ALSA, and lists and tests the devices that
 * can do so. The backend opens a device by name and wraps its handle in a stream, which must be
 * configured before frames are moved. ALSA's negative error codes are passed up unchanged, so a
 * caller can hand them to the stream's recover or to the backend's error text. A process-wide
 * pointer selects the backend in use, with the ALSA one as fallback.
 */
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "dsp/devices/PcmBackend.h"

namespace {

// Takes over the open handle and closes it on destruction.
class AlsaStream : public TPcmStream {
public:
    AlsaStream(snd_pcm_t* pcm, bool capture)
        : pcm_(pcm)
        , capture_(capture)
    {
    }
    ~AlsaStream() override
    {
        // Drop discards frames not yet played; draining would make the destructor wait for them.
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
    }

    // Each setting narrows what the device may still choose, so the order matters. Access, format,
    // channels and rate are mandatory, and the first refusal ends the call with its error code.
    // Period and buffer are only wishes.
    int configure(int32_t rate, int32_t channels, int32_t periodFrames, int32_t bufferFrames) override
    {
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        int r = snd_pcm_hw_params_any(pcm_, hw);
        if (r < 0)
            return r;
        if ((r = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
            return r;
        if ((r = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16)) < 0)
            return r;
        if ((r = snd_pcm_hw_params_set_channels(pcm_, hw, unsigned(channels))) < 0)
            return r;
        // The final 0 asks for exactly this rate, so a device that can only come close fails here
        // instead of running at another speed.
        if ((r = snd_pcm_hw_params_set_rate(pcm_, hw, unsigned(rate), 0)) < 0)
            return r;
        // The lower bounds are applied while the values are still signed. A bufferFrames of -1
        // becomes 2 here; converted directly it would be a huge unsigned number.
        snd_pcm_uframes_t buffer = snd_pcm_uframes_t(std::max(bufferFrames, 2));
        snd_pcm_uframes_t period = snd_pcm_uframes_t(std::max(periodFrames, 1));
        int dir = 0;
        // ALSA replaces both values with the nearest it can offer. They are not handed back, so
        // callers cannot assume that the sizes they asked for were granted.
        snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &dir);
        snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer);
        if ((r = snd_pcm_hw_params(pcm_, hw)) < 0)
            return r;
        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        if ((r = snd_pcm_sw_params_current(pcm_, sw)) < 0)
            return r;
        // Playback begins with the first frame written, with no separate start() call.
        if (!capture_)
            snd_pcm_sw_params_set_start_threshold(pcm_, sw, 1);
        // Lets wait() report the device as ready as soon as a single frame can be moved, not just
        // when a whole period is free.
        snd_pcm_sw_params_set_avail_min(pcm_, sw, 1);
        if ((r = snd_pcm_sw_params(pcm_, sw)) < 0)
            return r;
        return snd_pcm_prepare(pcm_);
    }
    // n counts frames, not samples: 256 stereo frames are 512 values. The result may be smaller
    // than n, or a negative code such as -EPIPE after an underrun, which is meant for recover().
    long writei(const int16_t* f, long n) override { return snd_pcm_writei(pcm_, f, snd_pcm_uframes_t(n)); }
    long readi(int16_t* f, long n) override { return snd_pcm_readi(pcm_, f, snd_pcm_uframes_t(n)); }
    long avail() override { return snd_pcm_avail(pcm_); }
    long delay() override
    {
        snd_pcm_sframes_t d = 0;
        const int r = snd_pcm_delay(pcm_, &d);
        if (r < 0)
            return r;
        // ALSA can report a negative delay after an underrun. Clamping it to 0 keeps negative
        // results reserved for errors.
        return d < 0 ? 0 : long(d);
    }
    int start() override { return snd_pcm_start(pcm_); }
    int drop() override { return snd_pcm_drop(pcm_); }
    // Repairs underruns, suspends and interrupted calls, and returns other errors unchanged. The 1
    // keeps ALSA from printing a message.
    int recover(int error) override { return snd_pcm_recover(pcm_, error, 1); }
    int wait(int timeoutMs) override { return snd_pcm_wait(pcm_, timeoutMs); }

private:
    snd_pcm_t* pcm_;
    bool capture_;
};

// Appends `name` unless it is there already or is the null sink.
void addUnique(std::vector<TPcmDeviceInfo>& out, const std::string& name, const std::string& desc)
{
    if (name.empty() || name == "null")
        return;
    // The first entry with a name wins, so its description stays even if a later source has a
    // better one.
    for (const TPcmDeviceInfo& d : out)
        if (d.name == name)
            return;
    out.push_back({name, desc});
}

class AlsaBackend : public TPcmBackend {
public:
    void list(bool capture, std::vector<TPcmDeviceInfo>& out) override
    {
        out.clear();
        // Added first so that it heads the list; the hints may name it again, and addUnique drops
        // the repeat.
        addUnique(out, "default", "");
        void** hints = nullptr;
        if (snd_device_name_hint(-1, "pcm", &hints) == 0 && hints) {
            for (void** h = hints; *h; ++h) {
                // Both strings are allocated for the caller and may be null, which free accepts.
                char* name = snd_device_name_get_hint(*h, "NAME");
                char* io = snd_device_name_get_hint(*h, "IOID");
                // No IOID: both directions.
                const bool fits = !io || std::strcmp(io, capture ? "Input" : "Output") == 0;
                if (name && fits)
                    addUnique(out, name, "");
                std::free(name);
                std::free(io);
            }
            snd_device_name_free_hint(hints);
        }
        // -1 asks for the first card, and ALSA sets it to -1 again after the last. The device loop
        // below works the same way.
        int card = -1;
        while (snd_card_next(&card) == 0 && card >= 0) {
            char hw[32];
            std::snprintf(hw, sizeof hw, "hw:%d", card);
            snd_ctl_t* ctl = nullptr;
            if (snd_ctl_open(&ctl, hw, 0) < 0)
                continue;
            snd_ctl_card_info_t* info;
            snd_ctl_card_info_alloca(&info);
            std::string id, cardName;
            if (snd_ctl_card_info(ctl, info) == 0) {
                id = snd_ctl_card_info_get_id(info);
                cardName = snd_ctl_card_info_get_name(info);
            }
            int dev = -1;
            // If the card information could not be read, id is empty and there is no name to
            // build, so its devices are skipped.
            while (!id.empty() && snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
                snd_pcm_info_t* pi;
                snd_pcm_info_alloca(&pi);
                snd_pcm_info_set_device(pi, unsigned(dev));
                snd_pcm_info_set_subdevice(pi, 0);
                snd_pcm_info_set_stream(pi, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK);
                // Fails for a device that has no stream in the wanted direction; the loop then
                // moves on to the next device.
                if (snd_ctl_pcm_info(ctl, pi) < 0)
                    continue;
                // Uses the card's id because card numbers can change between boots. Card PCH with
                // device 0 becomes plughw:CARD=PCH,DEV=0. The plughw prefix adds ALSA's conversion
                // of formats and rates.
                addUnique(out, "plughw:CARD=" + id + ",DEV=" + std::to_string(dev), cardName);
            }
            snd_ctl_close(ctl);
        }
    }

    std::unique_ptr<TPcmStream> open(
        const std::string& name, bool capture, bool nonBlocking, int* error) override
    {
        snd_pcm_t* pcm = nullptr;
        const int r = snd_pcm_open(&pcm, name.c_str(),
            capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, nonBlocking ? SND_PCM_NONBLOCK : 0);
        if (r < 0) {
            if (error)
                *error = r;
            return nullptr;
        }
        if (error)
            *error = 0;
        return std::make_unique<AlsaStream>(pcm, capture);
    }

    bool probe(
        const std::string& name, bool capture, const TPcmFormat* formats, int count, bool* accepted) override
    {
        snd_pcm_t* pcm = nullptr;
        // Non-blocking, so a device in use fails at once instead of holding up the probe. The
        // accepted array is not written in that case, so the caller must look at the return value
        // first.
        if (snd_pcm_open(&pcm, name.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                SND_PCM_NONBLOCK)
            < 0)
            return false;
        snd_pcm_hw_params_t* any;
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&any);
        snd_pcm_hw_params_alloca(&hw);
        const bool ok = snd_pcm_hw_params_any(pcm, any) >= 0;
        for (int i = 0; i < count; ++i) {
            accepted[i] = false;
            if (!ok)
                continue;
            // Setting a value narrows hw for good, so each format starts from a fresh copy of the
            // full range in any.
            snd_pcm_hw_params_copy(hw, any);
            // Each value is set before the next is tested, so the formats are judged as
            // combinations. A device that runs 96000 Hz only in stereo accepts {96000, 2} and
            // refuses {96000, 1}, although it knows both values.
            accepted[i] = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) == 0
                && snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_S16) == 0
                && snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16) == 0
                && snd_pcm_hw_params_test_channels(pcm, hw, unsigned(formats[i].channels)) == 0
                && snd_pcm_hw_params_set_channels(pcm, hw, unsigned(formats[i].channels)) == 0
                && snd_pcm_hw_params_test_rate(pcm, hw, unsigned(formats[i].rate), 0) == 0;
        }
        snd_pcm_close(pcm);
        return ok;
    }

    std::string errorText(int error) override { return snd_strerror(error); }
};

AlsaBackend gAlsa;
// Null stands for gAlsa.
std::atomic<TPcmBackend*> gBackend{nullptr};

} // namespace

void dspSetPcmBackend(TPcmBackend* backend)
{
    // The pointer is borrowed, so the backend must live as long as it is installed. Passing null
    // brings the ALSA backend back.
    gBackend.store(backend);
}
TPcmBackend* dspPcmBackend()
{
    TPcmBackend* b = gBackend.load();
    return b ? b : &gAlsa;
}
