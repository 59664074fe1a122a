// The filter and effect records as a damaged patch may leave them: every
// field (NaN, infinities, huge and negative values, any filter type) comes
// from the input. Each record is handed over to a built object, which then
// processes a finite signal, with control buffers from the input for the
// modulated ones. Whatever the values, nothing crashes and every output
// sample is finite.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Dsp/CharacterFilters.h"
#include "Engine/Dsp/EffectParameters.h"
#include "Engine/Dsp/FilterSelection.h"
#include "Engine/Dsp/InsertEffects.h"
#include "Engine/Dsp/SendEffects.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

using namespace zorvik;

namespace {

// Input bytes become parameter records, the records are applied to filters, insert effects or send
// effects, and each object then processes blocks of 300 frames whose output must be finite. One
// Reader is passed through all of it, so the order of the reads is the input format: an added or
// moved read changes the meaning of every byte after it and of any saved input. The entry point
// reads the sample rate and the family first, then hands over to fuzzFilter, fuzzInserts or
// fuzzSends.
constexpr int kFrames = 300;
constexpr float kRates[] = {8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

/// Reads the input front to back; past its end every value is 0.
class Reader {
public:
    Reader(const std::uint8_t* d, std::size_t n)
        : data(d)
        , size(n)
    {
    }
    // Running out is not an error, so a short input still fills whole records and reaches the
    // processing code.
    std::uint8_t byte() noexcept { return pos < size ? data[pos++] : 0; }
    std::uint32_t word() noexcept
    {
        std::uint32_t w = 0;
        // The first byte ends up highest: 3F 80 00 00 gives 0x3F800000, which value() turns into
        // 1.0f.
        for (int i = 0; i < 4; ++i)
            w = (w << 8) | byte();
        return w;
    }
    /// Half the time a raw float (any bit pattern), otherwise a value from a
    /// small set around the usual ranges and their edges.
    float value() noexcept
    {
        static constexpr float kSpecial[] = {0.0f, 1.0f, 0.5f, -1.0f, 2.0f, 1e-30f, 1e30f, -1e30f, 20000.0f,
            -0.0f, 0.001f, 4096.0f, 262144.0f, INFINITY, -INFINITY, NAN};
        // The lowest bit chooses the form, the other seven bits the table entry. Byte 6 gives
        // entry 3, -1.0f, and byte 30 gives entry 15, NaN. A raw float takes four more bytes. An
        // exhausted input reads byte 0 and so yields 0.0f.
        const std::uint8_t b = byte();
        if (b & 1) {
            const std::uint32_t w = word();
            float f;
            std::memcpy(&f, &w, sizeof f);
            return f;
        }
        return kSpecial[(b >> 1) % (sizeof kSpecial / sizeof kSpecial[0])];
    }
    bool flag() noexcept { return (byte() & 1) != 0; }
    std::int32_t integer() noexcept { return static_cast<std::int32_t>(word()); }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

// Test signal that is processed in place, so checkFinite sees what the effect wrote. The seed
// shifts only the sine on the left.
struct Signal {
    float left[kFrames];
    float right[kFrames];
    explicit Signal(int seed)
    {
        for (int i = 0; i < kFrames; ++i) {
            left[i] = 0.9f * std::sin(0.05f * static_cast<float>(i + seed));
            // Sharp steps on the right against a smooth left channel, so stereo code sees two
            // unequal inputs.
            right[i] = (i % 7 == 0) ? 1.0f : -0.3f;
        }
    }
    void checkFinite() const
    {
        for (int i = 0; i < kFrames; ++i)
            check(std::isfinite(left[i]) && std::isfinite(right[i]));
    }
};

/// Control values as the render path gives them: finite, roughly 0..1, here
/// up to +-8 so that every limit is crossed.
void fillControls(Reader& in, float* buffer, int n)
{
    // A signed byte over 16 gives -8 to 7.9375 in steps of 1/16, so a control value is never NaN
    // or infinite, unlike the record fields.
    for (int i = 0; i < n; ++i)
        buffer[i] = static_cast<float>(static_cast<std::int8_t>(in.byte())) / 16.0f;
}

FilterParameters filterRecord(Reader& in)
{
    FilterParameters p;
    const std::uint8_t t = in.byte();
    // Bytes below 240 give a type from 0 to 18, for example 45 % 19 = 7. The other 16 byte values
    // take any 32-bit number, so unknown types are tried too without crowding out the rest.
    p.type = t < 240 ? t % 19 : in.integer();
    p.executionOrder = in.flag() ? 1 : in.integer();
    p.bypass = in.flag();
    // The order of this list fixes which input bytes feed which field.
    for (float* f : {&p.cutoff, &p.resonance, &p.shiftB, &p.shiftC, &p.resB, &p.resC, &p.typeA, &p.typeB,
             &p.typeC, &p.bypA, &p.bypB, &p.bypC, &p.gain, &p.holdRate, &p.freq_1, &p.bandWidth_1, &p.gain_1,
             &p.freq_2, &p.bandWidth_2, &p.gain_2, &p.freq_3, &p.bandWidth_3, &p.gain_3})
        *f = in.value();
    return p;
}

// Follows a filter from the group to a voice: the record builds the group's filter, a clone of it
// plays, and later edits go to the group first and are then copied to the clone.
void fuzzFilter(Reader& in, float rate)
{
    DspModuleSlot slot;
    bool changed = false;
    const FilterParameters first = filterRecord(in);
    setFilterType(&first, &slot, &changed, rate);
    VoiceFilter* group = slot.filter();
    // Not every type has to yield a filter object, and without one there is nothing to clone or
    // play.
    if (!group)
        return;
    float curve[64];
    group->responseCurve(curve, 64);

    // The clone is built in this buffer, so size and alignment must suit the largest filter class,
    // and the buffer must outlive every use of voice.
    alignas(kFilterObjectAlignment) unsigned char place[kMaxFilterObjectSize];
    VoiceFilter* voice = group->cloneInto(place, sizeof place);
    check(voice != nullptr);
    voice->reset();

    // One value per 32 frames: 300 frames make nine full steps and a partial one, hence ten
    // values.
    float controls[8][kFrames / 32 + 1];
    for (auto& c : controls)
        fillControls(in, c, kFrames / 32 + 1);
    // One byte serves all filter classes, so its bits are reused. Routing 5 modulates cutoff and
    // shift on the filters that have them, but frequency and gain on an equalizer. A null pointer
    // leaves the parameter unmodulated.
    const std::uint8_t routing = in.byte();
    if (auto* cut = dynamic_cast<CutoffFilter*>(voice)) {
        cut->cutoffMod = routing & 1 ? controls[0] : nullptr;
        cut->resonanceMod = routing & 2 ? controls[1] : nullptr;
    }
    // A separate test and not an else branch, so an object that matches more than one class gets
    // the modulation of each.
    if (auto* v = dynamic_cast<VersatileFilter*>(voice)) {
        v->shiftMod = routing & 4 ? controls[2] : nullptr;
        v->typeMod = routing & 8 ? controls[3] : nullptr;
        v->bypassMod = routing & 16 ? controls[4] : nullptr;
    }
    if (auto* eq = dynamic_cast<EqFilter*>(voice)) {
        for (int b = 0; b < eq->bandCount; ++b) {
            eq->bands[b].bandFreqMod = routing & 1 ? controls[5] : nullptr;
            eq->bands[b].bandWidthMod = routing & 2 ? controls[6] : nullptr;
            eq->bands[b].bandGainMod = routing & 4 ? controls[7] : nullptr;
        }
    }

    // The block is processed before the edit, so the first round hears the original record and the
    // next two hear one edit each; the third edit is only applied and copied.
    for (int round = 0; round < 3; ++round) {
        Signal s(round);
        voice->processStereo(s.left, s.right, kFrames);
        s.checkFinite();
        // An edit of the group's filter reaches the playing voice.
        FilterParameters edit = filterRecord(in);
        // The edit is applied to the existing object, so the type stays that of the first record
        // and group and voice remain the same kind of filter.
        edit.type = first.type;
        applyParameters(&edit, group);
        voice->copyFrom(group);
    }
    // Has to come after the last copyFrom, which still reads the group's filter.
    slot.release();
}

// Runs one block through an insert effect. The effect works directly on the signal's buffers, so
// pointers and frame count must be set before process, and any modulation pointers before this
// call.
template <class Effect, class Record> void runInsert(Effect& e, const Record& r, float rate)
{
    e.setSampleRate(rate);
    r.applyTo(e);
    Signal s(3);
    e.left = s.left;
    e.right = s.right;
    e.setFrameCount(kFrames);
    e.process();
    s.checkFinite();
}

// Runs every insert effect in turn, each on a new object, so no state passes between them. With a
// short input the later ones get zero fields.
void fuzzInserts(Reader& in, float rate)
{
    // These 40 bytes are read even if the modulation flag turns out to be off, which keeps the
    // later fields at the same place in the input. Several effects share a buffer.
    float controls[4][kFrames / 32 + 1];
    for (auto& c : controls)
        fillControls(in, c, kFrames / 32 + 1);
    const bool modulated = in.flag();

    CompressorParameters cr;
    cr.executionOrder = 1;
    cr.outLevel = in.value();
    cr.threshold = in.value();
    cr.ratio = in.value();
    cr.attack = in.value();
    cr.release = in.value();
    cr.stereoLink = in.flag();
    // Half the time one of the values 0 and 1, otherwise any 32-bit number, so an unknown model is
    // tried as well.
    cr.model = in.flag() ? in.byte() % 2 : in.integer();
    auto compressor = std::make_unique<CompressorEffect>();
    runInsert(*compressor, cr, rate);

    LoFiParameters lr;
    lr.executionOrder = 1;
    lr.bits = in.value();
    lr.downSample = in.value();
    lr.noiseLevel = in.value();
    lr.noiseColor = in.value();
    auto lofi = std::make_unique<LoFiEffect>();
    if (modulated) {
        lofi->bitsMod = controls[0];
        lofi->downSampleMod = controls[1];
        lofi->noiseLevelMod = controls[2];
    }
    runInsert(*lofi, lr, rate);

    DistortionParameters dr;
    dr.executionOrder = 1;
    dr.drive = in.value();
    dr.damping = in.value();
    dr.type = in.flag() ? in.byte() % 2 : in.integer();
    auto distortion = std::make_unique<DistortionEffect>();
    if (modulated)
        distortion->driveMod = controls[3];
    runInsert(*distortion, dr, rate);

    ShaperParameters sr;
    sr.executionOrder = 1;
    sr.shape = in.value();
    auto shaper = std::make_unique<ShaperEffect>();
    if (modulated)
        shaper->amountMod = controls[0];
    runInsert(*shaper, sr, rate);

    StereoParameters str;
    str.executionOrder = 1;
    str.spread = in.value();
    auto stereo = std::make_unique<StereoEffect>();
    if (modulated)
        stereo->amountMod = controls[1];
    runInsert(*stereo, str, rate);

    InverterParameters ir;
    ir.executionOrder = 1;
    ir.phase = in.flag();
    ir.panorama = in.flag();
    auto inverter = std::make_unique<InverterEffect>();
    runInsert(*inverter, ir, rate);

    // Does not go through runInsert, because this record is applied by syncWithParameters. It is
    // also the only insert here whose execution order varies.
    FilterEffectParameters fr;
    fr.executionOrder = in.flag() ? 1 : in.integer();
    fr.outLevel = 1.0f;
    fr.filter = filterRecord(in);
    auto filter = std::make_unique<FilterEffect>();
    filter->setSampleRate(rate);
    syncWithParameters(&fr, filter.get());
    Signal s(5);
    filter->left = s.left;
    filter->right = s.right;
    filter->setFrameCount(kFrames);
    filter->process();
    s.checkFinite();
    // The effect holds two module slots, and both are emptied by hand before the effect itself is
    // destroyed.
    filter->activeFilter.release();
    filter->spareFilter.release();
}

// Unlike an insert, a send reads one pair of buffers and writes another. The outputs start at
// zero, so they are defined even if an effect adds to them, and only they are checked.
template <class Effect> void runSend(Effect& e, float rate, float returnLevel)
{
    SendEffect& base = e;
    // The callers have already set the rate before applying parameters, so this also sets it on a
    // configured effect.
    base.setSampleRate(rate);
    base.setOutputGain(returnLevel);
    base.enabled = true;
    Signal s(7);
    float outLeft[kFrames] = {};
    float outRight[kFrames] = {};
    base.left = s.left;
    base.right = s.right;
    base.outLeft = outLeft;
    base.outRight = outRight;
    base.setFrameCount(kFrames);
    base.process();
    for (int i = 0; i < kFrames; ++i)
        check(std::isfinite(outLeft[i]) && std::isfinite(outRight[i]));
}

void fuzzSends(Reader& in, float rate)
{
    // Read before the effect is chosen, so it takes its bytes even for the reverb, which ignores
    // it. It may be zero, negative or NaN.
    const float tempo = in.value();
    switch (in.byte() % 5) {
    case 0: {
        DelayParameters p;
        p.time = in.value();
        p.feedback = in.value();
        p.damping = in.value();
        p.panning = in.value();
        p.sync.synced = in.byte() & 1;
        p.sync.noteLength = in.value();
        auto e = std::make_unique<DelayEffect>();
        e->setSampleRate(rate);
        e->applyParameters(p, tempo);
        runSend(*e, rate, 1.0f);
        break;
    }
    case 1: {
        ChorusParameters p;
        p.delay = in.value();
        p.depth = in.value();
        p.speed = in.value();
        p.phase = in.value();
        auto e = std::make_unique<ChorusEffect>();
        e->setSampleRate(rate);
        e->applyParameters(p, tempo);
        runSend(*e, rate, 1.0f);
        break;
    }
    case 2: {
        FlangerParameters p;
        p.color = in.value();
        p.depth = in.value();
        p.speed = in.value();
        p.phase = in.value();
        p.feedback = in.value();
        auto e = std::make_unique<FlangerEffect>();
        e->setSampleRate(rate);
        e->applyParameters(p, tempo);
        runSend(*e, rate, 1.0f);
        break;
    }
    case 3: {
        PhaserParameters p;
        p.depth = in.value();
        p.speed = in.value();
        p.phase = in.value();
        p.feedback = in.value();
        p.sync.synced = in.byte() & 1;
        p.sync.noteLength = in.value();
        auto e = std::make_unique<PhaserEffect>();
        e->setSampleRate(rate);
        e->applyParameters(p, tempo);
        // Only the phaser takes its return level from the input; the argument is read last, after
        // all of its fields.
        runSend(*e, rate, in.value());
        break;
    }
    default: {
        ReverbParameters p;
        p.preDelay = in.value();
        p.roomsize = in.value();
        p.color = in.value();
        p.stereo = in.value();
        p.filter = in.value();
        auto e = std::make_unique<ReverbEffect>();
        e->setSampleRate(rate);
        e->applyParameters(p);
        runSend(*e, rate, 1.0f);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A static initializer runs once per process, so the heap exists before the first effect and
    // is not created again for later inputs.
    static const int heap = createEngineHeap();
    (void)heap;
    Reader in(data, size);
    // Bytes 2 and 4 give 44100 Hz and, by 4 % 3 = 1, the inserts. An empty input runs the filter
    // branch at 8000 Hz.
    const float rate = kRates[in.byte() % (sizeof kRates / sizeof kRates[0])];
    switch (in.byte() % 3) {
    case 0:
        fuzzFilter(in, rate);
        break;
    case 1:
        fuzzInserts(in, rate);
        break;
    default:
        fuzzSends(in, rate);
        break;
    }
    return 0;
}
