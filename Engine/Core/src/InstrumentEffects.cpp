// The effects of instruments and groups: building and configuring the send
// processors, the insert chain of an instrument's mix, the group's insert
// prototypes, and the send and insert steps of the block process.
#include "Engine/Core/InstrumentEffects.h"
#include "Engine/Analysis/PlaybackEngines.h"

#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/src/GroupStorage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

namespace zorvik {

namespace {

/// The order in which the block process runs the sends.
constexpr int kSendProcessOrder[] = {
    SendLevels::kChorus, SendLevels::kDelay, SendLevels::kFlanger, SendLevels::kReverb, SendLevels::kPhaser};

static_assert(alignof(DelayEffect) <= AlignedMemoryBlock::kAlignment
        && alignof(ChorusEffect) <= AlignedMemoryBlock::kAlignment
        && alignof(FlangerEffect) <= AlignedMemoryBlock::kAlignment
        && alignof(ReverbEffect) <= AlignedMemoryBlock::kAlignment,
    "a send processor is built at the start of an aligned block");

template <class Effect> SendEffect* buildIn(AlignedMemoryBlock& block) noexcept
{
    // Not filled by the allocator: value-initialising the effect below sets
    // every member (the delay's and the reverb's lines are megabytes).
    if (block.allocate(static_cast<std::uint32_t>(sizeof(Effect)), false) != kMemoryOk || !block.data()) {
        block.free();
        return nullptr;
    }
    return new (block.data()) Effect();
}

// A setting from a damaged patch that is not a finite number would turn the
// effect's whole output into noise or NaN: it takes the setting's default.
void finiteOr(float& value, float fallback) noexcept
{
    if (!std::isfinite(value))
        value = fallback;
}

/// A send record as its processor takes it: the return level and each named
/// field finite, the record's default where one is not.
template <class Record, class... Fields>
Record finiteSend(const Record& record, Fields Record::*... fields) noexcept
{
    const Record defaults;
    Record r = record;
    finiteOr(r.returnLevel, defaults.returnLevel);
    (finiteOr(r.*fields, defaults.*fields), ...);
    return r;
}

DelayParameters handedOver(const DelayParameters& r) noexcept
{
    using P = DelayParameters;
    return finiteSend(r, &P::time, &P::feedback, &P::damping, &P::panning);
}

ChorusParameters handedOver(const ChorusParameters& r) noexcept
{
    using P = ChorusParameters;
    return finiteSend(r, &P::delay, &P::depth, &P::speed, &P::phase);
}

FlangerParameters handedOver(const FlangerParameters& r) noexcept
{
    using P = FlangerParameters;
    return finiteSend(r, &P::color, &P::depth, &P::speed, &P::phase, &P::feedback);
}

PhaserParameters handedOver(const PhaserParameters& r) noexcept
{
    using P = PhaserParameters;
    return finiteSend(r, &P::depth, &P::speed, &P::phase, &P::feedback);
}

ReverbParameters handedOver(const ReverbParameters& r) noexcept
{
    using P = ReverbParameters;
    return finiteSend(r, &P::preDelay, &P::roomsize, &P::color, &P::stereo, &P::filter);
}

/// An insert record with its output level finite (1 when it is not).
template <class Record> Record handedOver(const Record& record) noexcept
{
    Record r = record;
    finiteOr(r.outLevel, 1.0f);
    return r;
}

} // namespace

// ---------------------------------------------------------------------------
// Group insert prototypes

GroupEffectModules::~GroupEffectModules()
{
    const GroupEffectSlots s = slots();
    for (DspModuleSlot* slot : {s.loFi, s.compressor, s.inverter, s.stereo, s.shaper, s.distortion}) {
        bool changed = false;
        createEffectModule(slot, kEffectClassNone, &changed, 0.0f);
    }
}

bool Group::updateEffectParameters(bool* changed)
{
    bool any = false;
    const bool ok = zorvik::updateEffectParameters(inserts, effectModules.slots(), sampleRate, &any);
    if (changed)
        *changed = any;
    return ok;
}

bool copyEffectPrototypes(Group& group, const Group& like, ReusableGroupBlocks* reusable) noexcept
{
    for (int i = 0; i < kGroupEffectSlotCount; ++i) {
        const DspModuleSlot& from = like.effectModules.*kGroupEffectSlots[i];
        const InsertEffect* source = slotEffect(from);
        if (!source)
            continue;
        DspModuleSlot& to = group.effectModules.*kGroupEffectSlots[i];
        const bool copied = reusable ? reusable->cloneEffect(i, to, *source, from.moduleClass)
                                     : to.cloneFrom(*source, from.moduleClass);
        if (!copied)
            return false;
    }
    return true;
}

void Group::setSampleRate(float rate)
{
    sampleRate = rate;
    if (PlaybackEngine* engine = playbackEngine())
        engine->setSampleRate(rate);
    // The prototypes are never processed: a reset costs nothing, and the
    // record hands over the values that depend on the rate.
    auto rated = [rate](DspModuleSlot& slot) -> InsertEffect* {
        InsertEffect* e = slotEffect(slot);
        if (e)
            e->setSampleRate(rate);
        return e;
    };
    if (InsertEffect* e = rated(effectModules.loFi))
        inserts.loFi.applyTo(*static_cast<LoFiEffect*>(e));
    if (InsertEffect* e = rated(effectModules.compressor))
        inserts.compressor.applyTo(*static_cast<CompressorEffect*>(e));
    if (InsertEffect* e = rated(effectModules.inverter))
        inserts.inverter.applyTo(*static_cast<InverterEffect*>(e));
    if (InsertEffect* e = rated(effectModules.stereo))
        inserts.stereo.applyTo(*static_cast<StereoEffect*>(e));
    if (InsertEffect* e = rated(effectModules.shaper))
        inserts.shaper.applyTo(*static_cast<ShaperEffect*>(e));
    if (InsertEffect* e = rated(effectModules.distortion))
        inserts.distortion.applyTo(*static_cast<DistortionEffect*>(e));
    // The filter and the modulators the voices copy follow the rate too.
    if (VoiceFilter* f = filterObject())
        f->setSampleRate(rate);
    applyModulatorRate(rate);
}

// ---------------------------------------------------------------------------
// Send settings and processors

SendParameters* InstrumentSendSettings::head(int k) noexcept
{
    return const_cast<SendParameters*>(static_cast<const InstrumentSendSettings*>(this)->head(k));
}

const SendParameters* InstrumentSendSettings::head(int k) const noexcept
{
    switch (k) {
    case SendLevels::kDelay:
        return &delay;
    case SendLevels::kChorus:
        return &chorus;
    case SendLevels::kFlanger:
        return &flanger;
    case SendLevels::kReverb:
        return &reverb;
    case SendLevels::kPhaser:
        return &phaser;
    default:
        return nullptr;
    }
}

InstrumentSendEffects::~InstrumentSendEffects()
{
    for (int k = 0; k < kCount; ++k) {
        if (SendEffect* p = m_processor[k].load(std::memory_order_relaxed))
            p->~SendEffect(); // gives back the send buffers
        m_blocks[k].free();
    }
}

bool InstrumentSendEffects::build(int k, float sampleRate, std::int32_t blockFrames) noexcept
{
    if (k < 0 || k >= kCount || processor(k))
        return false;
    AlignedMemoryBlock& block = m_blocks[k];
    SendEffect* p = nullptr;
    switch (k) {
    case SendLevels::kDelay:
        p = buildIn<DelayEffect>(block);
        break;
    case SendLevels::kChorus:
        p = buildIn<ChorusEffect>(block);
        break;
    case SendLevels::kFlanger:
        p = buildIn<FlangerEffect>(block);
        break;
    case SendLevels::kReverb:
        p = buildIn<ReverbEffect>(block);
        break;
    case SendLevels::kPhaser:
        p = buildIn<PhaserEffect>(block);
        break;
    default:
        break;
    }
    if (!p)
        return false;
    p->setSampleRate(sampleRate);
    // Voices add up to a whole block into the buffers: never fewer frames
    // than the longest block.
    const auto frames = static_cast<std::uint32_t>(std::max(blockFrames, kBufferFrames));
    if (p->allocateSendBuffers(frames) != kMemoryOk) {
        p->~SendEffect();
        block.free();
        return false;
    }
    inputs[k] = {p->sendLeft, p->sendRight};
    m_processor[k].store(p, std::memory_order_release);
    return true;
}

// ---------------------------------------------------------------------------
// Insert processors

InstrumentInsertEffects::InstrumentInsertEffects() noexcept
{
    loFi.moduleClass = kLoFiEffect;
    shaper.moduleClass = kShaperEffect;
    stereo.moduleClass = kStereoEffect;
    compressor.moduleClass = kCompressorEffect;
    inverter.moduleClass = kInverterEffect;
    filter.moduleClass = kFilterEffect;
    distortion.moduleClass = kDistortionEffect;
}

InsertEffect* InstrumentInsertEffects::all(int i) noexcept
{
    return const_cast<InsertEffect*>(static_cast<const InstrumentInsertEffects*>(this)->all(i));
}

const InsertEffect* InstrumentInsertEffects::all(int i) const noexcept
{
    switch (i) {
    case 0:
        return &loFi;
    case 1:
        return &shaper;
    case 2:
        return &stereo;
    case 3:
        return &compressor;
    case 4:
        return &inverter;
    case 5:
        return &filter;
    case 6:
        return &distortion;
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Instrument

std::int32_t Instrument::createEffectProcessors(
    float rate, float tempo, std::int32_t blockFrames, bool updateOnly)
{
    std::int32_t missing = 0;
    for (int k = 0; k < InstrumentSendEffects::kCount; ++k) {
        const SendParameters* settings = sendSettings.head(k);
        SendEffect* p = sendEffects.processor(k);
        if (!settings || !settings->on) {
            if (p)
                p->enabled = false;
            sendPresent[k] = 0;
            continue;
        }
        bool built = false;
        if (!p) {
            if (updateOnly) {
                missing |= 1 << k;
                sendPresent[k] = 0;
                continue;
            }
            // Without memory the effect stays as one without a processor.
            if (!sendEffects.build(k, rate, blockFrames)) {
                sendPresent[k] = 0;
                continue;
            }
            p = sendEffects.processor(k);
            built = true; // silent at this rate already
        }
        // A block switched on starts its effect from silence: one switched
        // off and on again must not resume its old tail. A block that stays
        // on keeps its tail through later set-ups (edits, rate changes).
        if (!p->enabled && !built)
            p->setSampleRate(rate);
        p->setOutputGain(std::isfinite(settings->returnLevel) ? settings->returnLevel : 1.0f);
        p->bypass = settings->bypass;
        switch (k) {
        case SendLevels::kDelay:
            sendEffects.delay()->applyParameters(handedOver(sendSettings.delay), tempo);
            break;
        case SendLevels::kChorus:
            sendEffects.chorus()->applyParameters(handedOver(sendSettings.chorus), tempo);
            break;
        case SendLevels::kFlanger:
            sendEffects.flanger()->applyParameters(handedOver(sendSettings.flanger), tempo);
            break;
        case SendLevels::kReverb:
            sendEffects.reverb()->applyParameters(handedOver(sendSettings.reverb));
            break;
        case SendLevels::kPhaser:
            sendEffects.phaser()->applyParameters(handedOver(sendSettings.phaser), tempo);
            break;
        default:
            break;
        }
        p->enabled = true;
        sendPresent[k] = 1;
    }
    sendTempoSync[0] = sendSettings.delay.sync.synced ? 1 : 0;
    sendTempoSync[1] = sendSettings.chorus.sync.synced ? 1 : 0;
    sendTempoSync[2] = sendSettings.flanger.sync.synced ? 1 : 0;
    sendTempoSync[3] = sendSettings.phaser.sync.synced ? 1 : 0;
    return missing;
}

void Instrument::setSampleRate(float rate)
{
    for (int k = 0; k < InstrumentSendEffects::kCount; ++k) {
        SendEffect* p = sendEffects.processor(k);
        if (!p)
            continue;
        if (k == SendLevels::kReverb)
            // Its comb and all-pass lengths and its damping low-pass are laid
            // out for one rate: they are laid out again, and the tail starts
            // from silence.
            p->setSampleRate(rate);
        else
            p->storeSampleRate(rate); // the chorus, flanger and phaser pass it to their oscillators
    }
    for (int i = 0; i < InstrumentInsertEffects::kCount; ++i)
        insertEffects.all(i)->storeSampleRate(rate);
    // The records' values that depend on the rate (hold periods, detector
    // and filter coefficients) follow; no filter is rebuilt here.
    applyInsertRecords();
    const std::int32_t groups = groupCount();
    for (std::int32_t g = 0; g < groups; ++g)
        m_groups[g]->setSampleRate(rate);
    const std::int32_t zones = zoneCount();
    for (std::int32_t z = 0; z < zones; ++z)
        m_zones[z]->setSampleRate(rate);
}

void Instrument::applyInsertRecords() noexcept
{
    handedOver(inserts.loFi).applyTo(insertEffects.loFi);
    handedOver(inserts.shaper).applyTo(insertEffects.shaper);
    handedOver(inserts.stereo).applyTo(insertEffects.stereo);
    handedOver(inserts.compressor).applyTo(insertEffects.compressor);
    handedOver(inserts.inverter).applyTo(insertEffects.inverter);
    handedOver(inserts.distortion).applyTo(insertEffects.distortion);
}

std::int32_t Instrument::resetInsertEffects(float rate)
{
    for (int i = 0; i < InstrumentInsertEffects::kCount; ++i) {
        InsertEffect* e = insertEffects.all(i);
        if (!(e->sampleRate > 0.0f))
            e->setSampleRate(rate);
    }
    applyInsertRecords();
    const FilterEffectParameters filterRecord = handedOver(inserts.filter);
    const bool filterBuilt = syncWithParameters(&filterRecord, &insertEffects.filter);
    insertEffects.loFi.controlCounter = 0;
    insertEffects.shaper.controlCounter = 0;
    insertEffects.stereo.controlCounter = 0;
    return filterBuilt ? 0 : -1;
}

bool Instrument::hasActiveProcessors() const
{
    for (int i = 0; i < InstrumentInsertEffects::kCount; ++i) {
        const InsertEffect* e = insertEffects.all(i);
        if (e->executionOrder != 0 && !e->bypass)
            return true;
    }
    return false;
}

std::int32_t Instrument::resetProcessors(float left, float right)
{
    if (!hasActiveProcessors())
        return 0;
    InsertEffect* last = nullptr;
    for (int i = 0; i < InstrumentInsertEffects::kCount; ++i) {
        InsertEffect* e = insertEffects.all(i);
        e->gainLeft = e->gainRight = 1.0f;
        if (!e->bypass && (!last || e->executionOrder > last->executionOrder))
            last = e;
    }
    last->gainLeft = left;
    last->gainRight = right;
    return 1;
}

bool Instrument::isFilterEffectActive() const
{
    const FilterEffect& f = insertEffects.filter;
    const VoiceFilter* filter = f.filter();
    return f.executionOrder > 0 && filter && !filter->bypass && !f.bypass;
}

void Instrument::process(float* const* buffers, std::int32_t frames) noexcept
{
    if (!buffers || !hasActiveProcessors())
        return;
    for (int i = 0; i < InstrumentInsertEffects::kCount; ++i) {
        InsertEffect* e = insertEffects.all(i);
        e->left = buffers[0];
        e->right = buffers[1];
        e->setFrameCount(frames);
    }
    InstrumentInsertEffects& fx = insertEffects;
    InsertEffect* const tested[]
        = {&fx.compressor, &fx.inverter, &fx.shaper, &fx.loFi, &fx.stereo, &fx.distortion};
    constexpr std::int32_t kPlaces = 7;
    for (std::int32_t p = 1; p <= kPlaces; ++p) {
        // The first effect at p that qualifies runs; a compressor of an
        // unknown model takes the place and does nothing.
        InsertEffect* run = nullptr;
        for (InsertEffect* e : tested)
            if (e->executionOrder == p && !e->bypass) {
                run = e;
                break;
            }
        if (run) {
            run->process();
            continue;
        }
        // The filter effect's own switch is its filter's bypass.
        const VoiceFilter* filter = fx.filter.filter();
        if (fx.filter.executionOrder == p && (!filter || !filter->bypass))
            fx.filter.process();
    }
}

// ---------------------------------------------------------------------------
// Engine

std::int32_t SamplerEngine::touchInstrument(std::int32_t slot, bool updateOnly)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return 0;
    // The block process runs the send processors, reads their settings and
    // the send modes, and points the voices at the send buffers: the rebuild
    // runs while no block does. Holding the block epoch keeps the next block
    // from starting (a block that falls into the hold plays silence); the
    // voices are not faded. Inside a block (automation) the audio thread is
    // the one editing and holds nothing.
    std::uint32_t held = 0;
    bool holding = false;
    // Inside this thread's own suspend bracket no block runs: nothing to hold.
    if (!insideBlockOnThisThread() && !holdsEpochOnThisThread()) {
        // A block lasts milliseconds; a hung one is given up on after about
        // a second, and the edit goes ahead as before.
        for (int attempt = 0; attempt < 20000 && !holding; ++attempt) {
            held = m_blockEpoch.load(std::memory_order_seq_cst);
            holding = (held & 1u) == 0
                && m_blockEpoch.compare_exchange_strong(held, held + 1, std::memory_order_seq_cst);
            if (!holding)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    const std::int32_t result = ins->createEffectProcessors(
        sampleRate(), m_songTempo.load(std::memory_order_relaxed), kBlockFrames, updateOnly);
    ins->updateGroupParameters();
    if (holding)
        m_blockEpoch.store(held + 2, std::memory_order_seq_cst);
    return result;
}

std::int32_t SamplerEngine::instrumentAt(std::int32_t slot)
{
    Instrument* ins = m_multi.instrument(slot);
    return ins ? ins->resetInsertEffects(sampleRate()) : 0;
}

void instrumentOutputChannels(std::int32_t setting, std::int32_t stereoOutputs, std::int32_t monoOutputs,
    std::int32_t* left, std::int32_t* right) noexcept
{
    *left = 0;
    *right = 1;
    if (setting >= 64 && setting - 64 < monoOutputs) {
        *left = 2 * stereoOutputs + (setting - 64);
        *right = -1;
    } else if (setting >= 0 && setting < 64 && setting < stereoOutputs) {
        *left = 2 * setting;
        *right = *left + 1;
    }
}

void prepareInstrumentSends(SamplerEngine& engine) noexcept
{
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        Instrument* ins = engine.multi().instrument(s);
        // A suspended instrument is being rebuilt (a load empties it): its
        // sends are not touched, as processInstrumentSends does not run them.
        if (!ins || ins->suspended.load(std::memory_order_acquire))
            continue;
        for (int k = 0; k < InstrumentSendEffects::kCount; ++k) {
            SendEffect* p = ins->sendEffects.processor(k);
            const SendParameters* settings = ins->sendSettings.head(k);
            // A send that reads its own buffers starts every block from
            // silence; in per-group mode the voices then add into them.
            if (!p || !p->enabled || !settings || !settings->on || ins->sendMode(k) == 1)
                continue;
            const std::size_t bytes = p->sendCapacity() * sizeof(float);
            std::memset(p->sendLeft, 0, bytes);
            std::memset(p->sendRight, 0, bytes);
        }
    }
}

const OutputPair* voiceSendInputs(const Voice& v) noexcept
{
    return !v.audition && v.instrument && !v.instrument->suspended.load(std::memory_order_acquire)
        ? v.instrument->sendEffects.inputs
        : nullptr;
}

void processInstrumentSends(SamplerEngine& engine, float** outputs, std::int32_t frames) noexcept
{
    if (!outputs || frames <= 0)
        return;
    const std::int32_t stereo = engine.stereoOutputs(), mono = engine.monoOutputs();
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        Instrument* ins = engine.multi().instrument(s);
        if (!ins)
            continue;
        const std::int16_t mute = ins->muteMode.load(std::memory_order_relaxed);
        if (mute == 1 || mute == 4 || ins->suspended.load(std::memory_order_acquire) || !ins->isPresent())
            continue;
        if (ins->output == -1)
            continue; // every group plays to its own output
        std::int32_t left = 0, right = 1;
        instrumentOutputChannels(ins->output, stereo, mono, &left, &right);
        float* outLeft = outputs[left];
        float* outRight = right >= 0 ? outputs[right] : outLeft;
        if (!outLeft)
            continue;
        if (!outRight)
            outRight = outLeft;
        float* inLeft = engine.instrumentBuffer(s, 0);
        float* inRight = right >= 0 ? engine.instrumentBuffer(s, 1) : inLeft;
        for (int k : kSendProcessOrder) {
            SendEffect* p = ins->sendEffects.processor(k);
            if (!p || p->bypass || !p->enabled)
                continue;
            std::int32_t n = frames;
            if (ins->sendMode(k) == 1) {
                if (!inLeft)
                    continue;
                p->left = inLeft;
                p->right = inRight;
                p->setInputGain(ins->sendLevel(k));
            } else {
                p->left = p->sendLeft;
                p->right = p->sendRight;
                p->setInputGain(1.0f);
                n = std::min(n, static_cast<std::int32_t>(p->sendCapacity()));
            }
            p->outLeft = outLeft;
            p->outRight = outRight;
            p->setFrameCount(n);
            p->process();
        }
    }
}

} // namespace zorvik
