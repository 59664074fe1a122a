// Onset analysis for the beat slicer: where new events begin in a sample.
//
// The detector cuts the mono mix of the sample into segments whose boundaries
// follow the signal's own repetition (each hop is the shift, shorter than one
// window, at which the frame at the last boundary best matches the frame half
// a window later) and gives every segment an onset strength between 0 and 1
// from the peaks of a high-passed and a low-passed copy compared with the
// segment before. The analyser proposes a window size from the strongest lag
// of the summed block autocorrelations.
//
// Objects are made and destroyed through C-style functions that return 0 and
// leave null in the out-parameter when an object cannot be made. Everything
// runs on the caller's thread, never on the audio thread.
//
//   OnsetResultList* list = nullptr;  createOnsetList(&list);  list->reserve(8192);
//   OnsetDetector* d = nullptr;        createOnsetDetector(&d, list, 512, 0, channels);
//   d->feed(channelPointers, 4096) ... (the last block zero-padded);  d->finish();
//   ... list->count(), list->items(&items) ...
//   destroyOnsetObject(d);  destroyOnsetList(list);
#pragma once

#include "Engine/Analysis/RealFft.h"

#include <cstdint>

namespace zorvik {

struct OnsetResult {
    std::int32_t position; // boundary, in frames from the first frame fed
    std::int32_t reserved; // always 0
    float strength; // of the segment ending here, 0 .. 1
};

class OnsetResultListBase {
public:
    virtual ~OnsetResultListBase() = default;
    virtual int reserve(std::int32_t capacity) = 0;
    virtual void items(OnsetResult** out) = 0;
    virtual std::int32_t count() const = 0;
};

class OnsetResultList final : public OnsetResultListBase {
public:
    static constexpr int kAlreadyReserved = 5000002;
    static constexpr int kOutOfMemory = 1000001;

    OnsetResultList() = default;
    ~OnsetResultList() override;
    OnsetResultList(const OnsetResultList&) = delete;
    OnsetResultList& operator=(const OnsetResultList&) = delete;

    /// Room for capacity entries, once: 0, 5000002 when reserved before,
    /// 1000001 when the array cannot be allocated (the list stays unreserved).
    int reserve(std::int32_t capacity) override;
    void items(OnsetResult** out) override { *out = m_items; }
    std::int32_t count() const override { return m_count; }

    /// Appends an entry, growing the array geometrically when full. False
    /// when it cannot grow: the entry and every later one are dropped.
    bool append(std::int32_t position, std::int32_t reserved, float strength);
    /// Position of the last entry; -1 when there is none.
    std::int32_t lastPosition() const { return m_count > 0 ? m_items[m_count - 1].position : -1; }
    void removeLast()
    {
        if (m_count > 0)
            --m_count;
    }
    std::int32_t capacity() const { return m_capacity; }
    /// True after an append could not grow the array.
    bool overflowed() const { return m_failed; }

private:
    std::int32_t m_capacity = 0;
    std::int32_t m_count = 0;
    OnsetResult* m_items = nullptr;
    bool m_reserved = false;
    bool m_failed = false;
};

/// Base of the analyser and the detector: deleted through destroyOnsetObject.
class OnsetObject {
public:
    virtual ~OnsetObject() = default;
};

/// y[n] = c * x[n-1] + (1 - |c|) * x[n].
class TwoTapFilter {
public:
    explicit TwoTapFilter(float c)
        : m_c(c)
        , m_gain(1.0f - (c < 0 ? -c : c))
    {
    }
    void processBlock(const float* in, float* out, std::int32_t count);

private:
    float m_c, m_gain, m_previous = 0.0f;
};

// The analysis band filter lives in a namespace of its own: the voice
// filters own the name OnePoleFilter in the engine's namespace.
namespace onset {

/// y[n] = -c * y[n-1] + (1 + c) * x[n].
class OnePoleFilter {
public:
    explicit OnePoleFilter(float c)
        : m_feedback(-c)
        , m_gain(1.0f + c)
    {
    }
    void processBlock(const float* in, float* out, std::int32_t count);

private:
    float m_feedback, m_gain, m_previous = 0.0f;
};

} // namespace onset

/// Sums the lag functions of 4096-sample blocks (zero-filled to 8192).
class AutocorrelationSum {
public:
    static constexpr std::int32_t kLength = 8192;
    static constexpr std::int32_t kLags = 4096;
    ~AutocorrelationSum();
    friend int createAutocorrelationSum(AutocorrelationSum** out, std::int32_t lags);
    void add(const float* block, std::int32_t count);
    /// The lag from first to 4095 with the largest positive sum (the first of
    /// equal maxima); 0 when no sum is positive.
    std::int32_t strongestLag(std::int32_t first) const;

private:
    AutocorrelationSum() = default;
    std::int32_t m_lags = kLags;
    float* m_scratch = nullptr;
    float* m_sums = nullptr;
    BlockAutocorrelator* m_correlator = nullptr;
};
int createAutocorrelationSum(AutocorrelationSum** out, std::int32_t lags);

class OnsetAnalyser final : public OnsetObject {
public:
    static constexpr std::int32_t kBlock = 4096;
    ~OnsetAnalyser() override;
    friend int createOnsetAnalyser(OnsetAnalyser** out, std::int32_t channels);
    /// Adds frames of every channel (a feed of more than 4096 frames is taken
    /// in parts).
    virtual void feed(const float* const* channels, std::int32_t frames);
    /// The smallest power of two not below the strongest lag, in 128..2048.
    virtual std::int32_t chooseWindowSize();

private:
    OnsetAnalyser() = default;
    AutocorrelationSum* m_sums = nullptr;
    std::int32_t m_channels = 1;
    float* m_buffer = nullptr; // 8192 samples
    std::int32_t m_buffered = 0;
};
int createOnsetAnalyser(OnsetAnalyser** out, std::int32_t channels);

class OnsetDetectorBase : public OnsetObject {
public:
    virtual int feed(const float* const* channels, std::int32_t frames) = 0;
    virtual int finish() = 0;
};

class OnsetDetector final : public OnsetDetectorBase {
public:
    static constexpr std::int32_t kBlock = 4096;
    static constexpr std::int32_t kBufferLength = 32768;
    ~OnsetDetector() override;
    friend int createOnsetDetector(OnsetDetector** out, OnsetResultList* list, std::int32_t window,
        std::int32_t hop, std::int32_t channels);
    /// Adds the mix of frames of every channel (channels may be null: nothing
    /// is added) and measures every segment that 4096 buffered samples allow.
    /// A feed of more than 4096 frames is taken in parts. Answers 0.
    int feed(const float* const* channels, std::int32_t frames) override;
    /// Pads with zeros until the last boundary reaches the frames fed, then
    /// drops entries beyond them. Answers 0.
    int finish() override;

    std::int32_t window() const { return m_window; }
    std::int32_t minimumSpacing() const { return m_minSpacing; }

private:
    OnsetDetector() = default;
    void measureSegment();
    void drain();

    OnsetResultList* m_list = nullptr;
    FrameCorrelator* m_correlator = nullptr;
    onset::OnePoleFilter m_low{-0.9f};
    TwoTapFilter m_high{-0.5f};
    std::int32_t m_window = 512;
    std::int32_t m_channels = 1;
    std::int64_t m_lastBoundary = 0;
    std::int32_t m_buffered = 0;
    std::int32_t m_minSpacing = 64;
    std::int32_t m_previousHop = 256;
    float* m_buffer = nullptr; // 32768 samples from the last boundary on
    float* m_scratch = nullptr; // 4N
    float m_highPeak = 0.0f, m_lowPeak = 0.0f;
    float m_previousHighPeak = 0.0f, m_previousLowPeak = 0.0f;
    std::int32_t m_onset = 0, m_previousOnset = 0;
};
int createOnsetDetector(
    OnsetDetector** out, OnsetResultList* list, std::int32_t window, std::int32_t hop, std::int32_t channels);

int createOnsetList(OnsetResultList** out);
void destroyOnsetObject(OnsetObject* object);
void destroyOnsetList(OnsetResultListBase* list);

} // namespace zorvik
