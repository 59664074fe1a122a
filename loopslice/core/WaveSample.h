/*
 * Holds a loop's audio behind an abstract interface that speaks three number formats, so callers
 * can read or write frames as float, 16-bit or 24-bit-scaled values without knowing the storage.
 * The base class carries the format, the loop range and the optional overview, and the derived
 * class owns one 16-bit array per channel. data() hands out a raw pointer for tight loops and
 * bypasses the virtual calls. preview_ is null at first, so test hasPreview() before reading
 * through preview().
 */
#pragma once
// The library's sample store: mono or stereo 16-bit frames with a rate, a
// loop range and an optional waveform overview (minimum and maximum of the
// 192 frames starting at every 64th frame), which the slice analysis reads.
//
// Channel 2 is the right channel; any other channel number means left. Float
// operations read value / 32768 and write round(value x 32767) limited to
// the 16-bit range; the 24-bit operations see a value v as v x 256.

#include <cstdint>
#include <memory>
#include <vector>

namespace qlx {

// Block i covers frames 64i to 64i + 191, so neighbours share 128 frames: block 2 spans 128 to
// 319, and its two values sit at left[4] and left[5].
class CWaveSamplePreview {
public:
    virtual ~CWaveSamplePreview() = default;
    int32_t blockCount = 0;
    std::vector<int16_t> left; ///< blockCount (minimum, maximum) pairs
    std::vector<int16_t> right; ///< stereo only
};

class CABCWaveSample {
public:
    // Records the format only and allocates no frames; the storage is left to the derived class.
    CABCWaveSample(int32_t rate, int32_t frameCount, int32_t bitDepth, bool stereo)
        : rate_(rate)
        , frameCount_(frameCount)
        , bitDepth_(bitDepth)
        , stereo_(stereo)
        , rangeEnd_(frameCount)
    {
    }
    virtual ~CABCWaveSample() = default;
    // Neither copied nor moved. The slice sequence and the sampler keep a plain pointer to the
    // sample without owning it, so it must outlive them.
    CABCWaveSample(const CABCWaveSample&) = delete;
    CABCWaveSample& operator=(const CABCWaveSample&) = delete;

    virtual void resize(int32_t n) = 0;
    virtual void clear(int32_t start, int32_t count, int channel) = 0;
    virtual void takeChannel(CABCWaveSample& other, int channel) = 0;
    // The read and write scales differ, so a value need not survive a round trip: 32767 reads as
    // 0.99997, which is written back as 32766.
    virtual float readFloat(int32_t index, int channel) const = 0;
    virtual void writeFloat(int32_t index, float value, int channel) = 0;
    virtual void readFloats(int32_t start, int32_t count, float* out, int channel) const = 0;
    virtual void writeFloats(int32_t start, int32_t count, const float* in, int channel) = 0;
    virtual int16_t read16(int32_t index, int channel) const = 0;
    virtual void write16(int32_t index, int16_t value, int channel) = 0;
    virtual void read16s(int32_t start, int32_t count, int16_t* out, int channel) const = 0;
    virtual void write16s(int32_t start, int32_t count, const int16_t* in, int channel) = 0;
    // A float carries these values exactly: the largest magnitude, 32768 x 256 = 8388608, is below
    // 2^24, up to which a float holds whole numbers without loss.
    virtual float read24(int32_t index, int channel) const = 0;
    virtual void write24(int32_t index, float value, int channel) = 0;
    virtual void read24s(int32_t start, int32_t count, float* out, int channel) const = 0;
    virtual void write24s(int32_t start, int32_t count, const float* in, int channel) = 0;
    virtual void readStereo16(int32_t start, int32_t count, int16_t* pairs) const = 0;
    virtual void writeStereo16(int32_t start, int32_t count, const int16_t* pairs) = 0;
    virtual void readStereo24(int32_t start, int32_t count, float* pairs) const = 0;
    virtual void writeStereo24(int32_t start, int32_t count, const float* pairs) = 0;
    virtual int32_t findQuietPoint(int32_t start) const = 0;

    int32_t rate() const { return rate_; }
    int32_t frameCount() const { return frameCount_; }
    int32_t bitDepth() const { return bitDepth_; }
    bool isStereo() const { return stereo_; }
    // Changes the flag alone and touches no frames; data() picks its channel by the new value from
    // then on.
    void setStereo(bool s) { stereo_ = s; }
    int32_t loopStart() const { return rangeStart_; }
    int32_t loopEnd() const { return rangeEnd_; }
    int32_t loopKind() const { return loopKind_; }
    bool loopEnabled() const { return loopEnabled_ != 0; }
    bool hasPreview() const { return preview_ != nullptr; }
    // Ownership stays with the sample, so the pointer is valid only while this object keeps its
    // preview.
    const CWaveSamplePreview* preview() const { return preview_.get(); }
    virtual void attachPreview() = 0;

protected:
    int32_t rate_;
    int32_t frameCount_;
    int32_t bitDepth_;
    bool stereo_;
    std::unique_ptr<CWaveSamplePreview> preview_;
    int32_t loopEnabled_ = 0;
    int32_t loopKind_ = 1;
    // The initial range is the whole sample with an exclusive end: 1000 frames give 0 to 1000.
    int32_t rangeStart_ = 0;
    int32_t rangeEnd_;
};

class C16BitWaveSample final : public CABCWaveSample {
public:
    C16BitWaveSample(int32_t rate, int32_t frames, bool stereo);

    void setLoop(int32_t kind, int32_t start, int32_t end);

    void resize(int32_t n) override;
    void clear(int32_t start, int32_t count, int channel) override;
    void takeChannel(CABCWaveSample& other, int channel) override;
    float readFloat(int32_t index, int channel) const override;
    void writeFloat(int32_t index, float value, int channel) override;
    void readFloats(int32_t start, int32_t count, float* out, int channel) const override;
    void writeFloats(int32_t start, int32_t count, const float* in, int channel) override;
    int16_t read16(int32_t index, int channel) const override;
    void write16(int32_t index, int16_t value, int channel) override;
    void read16s(int32_t start, int32_t count, int16_t* out, int channel) const override;
    void write16s(int32_t start, int32_t count, const int16_t* in, int channel) override;
    float read24(int32_t index, int channel) const override;
    void write24(int32_t index, float value, int channel) override;
    void read24s(int32_t start, int32_t count, float* out, int channel) const override;
    void write24s(int32_t start, int32_t count, const float* in, int channel) override;
    void readStereo16(int32_t start, int32_t count, int16_t* pairs) const override;
    void writeStereo16(int32_t start, int32_t count, const int16_t* pairs) override;
    void readStereo24(int32_t start, int32_t count, float* pairs) const override;
    void writeStereo24(int32_t start, int32_t count, const float* pairs) override;
    int32_t findQuietPoint(int32_t start) const override;
    void attachPreview() override;

    // A mono sample answers channel 2 with the left array, so callers can fetch both channels
    // without asking isStereo(). Resizing the vector can invalidate the pointer, so fetch it again
    // afterwards.
    const int16_t* data(int channel) const { return channel == 2 && stereo_ ? right_.data() : left_.data(); }

private:
    // Unlike data(), chooses by channel number alone: 2 means right_ even when stereo_ is false.
    std::vector<int16_t>& array(int channel) { return channel == 2 ? right_ : left_; }
    const std::vector<int16_t>& array(int channel) const { return channel == 2 ? right_ : left_; }
    std::vector<int16_t> left_;
    std::vector<int16_t> right_;
};

/// round(value x 32767) with ties to even, limited to -32768..32767.
int16_t floatToSample(float value);

} // namespace qlx
