// The group's playback-mode engine: built in place in the group's play-mode
// slot from the Grain settings, and the template every voice copies.
#include "Engine/Analysis/PlaybackEngines.h"
#include "Engine/Core/Group.h"

#include <cmath>
#include <new>

namespace zorvik {

namespace {

// Size that createPlaybackEngine asks the slot for. The 0 for an unlisted class makes the build
// fail before construct runs, so both switches must list the same classes.
std::size_t engineBytes(std::int32_t moduleClass)
{
    switch (moduleClass) {
    case kEngineToneMachine:
        return sizeof(ToneMachineEngine);
    case kEngineFilteredToneMachine:
        return sizeof(FilteredToneMachineEngine);
    case kEngineTimeMachine:
        return sizeof(TimeMachineEngine);
    case kEngineSliceMachine:
        return sizeof(SliceMachineEngine);
    case kEngineTimeMachine2:
        return sizeof(TimeMachine2Engine);
    default:
        return 0;
    }
}

PlaybackEngine* construct(void* place, std::int32_t moduleClass)
{
    switch (moduleClass) {
    case kEngineToneMachine:
        return new (place) ToneMachineEngine();
    case kEngineFilteredToneMachine:
        return new (place) FilteredToneMachineEngine();
    case kEngineTimeMachine:
        return new (place) TimeMachineEngine();
    case kEngineSliceMachine:
        return new (place) SliceMachineEngine();
    case kEngineTimeMachine2:
        return new (place) TimeMachine2Engine();
    default:
        return nullptr;
    }
}

// Reads the slot's address straight as a PlaybackEngine, which relies on that base lying at the
// very start of every engine class.
PlaybackEngine* slotEngine(const DspModuleSlot& slot)
{
    return slot.moduleClass != 0 && slot.isAllocated() ? static_cast<PlaybackEngine*>(slot.data()) : nullptr;
}

// trunc(ms x 0.001 x rate) as an int32, saturated; 0 for a value that is
// not a number.
std::int32_t framesOf(float ms, float rate)
{
    // The product is taken in double and the fraction dropped: 2.5 ms at 44100 gives 110.25, so
    // 110 frames.
    return saturatingTrunc(static_cast<double>(ms) * 0.001 * static_cast<double>(rate));
}

} // namespace

// A negative result means an unknown mode and is kept apart from kEngineNone, a valid answer for
// modes that run without an engine. In tone machine mode dcFilter picks the class, so toggling it
// replaces the engine object.
std::int32_t Group::playbackEngineClass(const PlaybackRecord& settings)
{
    switch (settings.playbackMode) {
    case kModeSampler:
    case kModeStreaming:
        return kEngineNone;
    case kModeToneMachine:
        return settings.dcFilter ? kEngineFilteredToneMachine : kEngineToneMachine;
    case kModeTimeMachine:
        return kEngineTimeMachine;
    case kModeSliceMachine:
        return kEngineSliceMachine;
    case kModeTimeMachine2:
        return kEngineTimeMachine2;
    default:
        return -1;
    }
}

// A group without modulatorObjects counts as holding class 0. An unknown mode answers false, since
// setPlaybackMode rejects it before touching the slot.
bool Group::playbackEngineWillChange() const
{
    const std::int32_t moduleClass = playbackEngineClass(playback);
    const std::int32_t current = modulatorObjects ? modulatorObjects->playbackSlot.moduleClass : 0;
    return moduleClass >= 0 && moduleClass != current;
}

bool Group::setPlaybackMode(const PlaybackRecord& settings, DspModuleSlot& slot, bool& changed)
{
    const std::int32_t moduleClass = playbackEngineClass(settings);
    if (moduleClass < 0)
        return false;
    if (!createPlaybackEngine(slot, moduleClass, changed))
        return false;
    // Runs even when the engine was kept, so an edit that leaves the class alone still reaches the
    // existing object. It must follow createPlaybackEngine, because the casts in
    // configurePlaybackEngine trust the object to match the mode.
    if (PlaybackEngine* e = slotEngine(slot))
        configurePlaybackEngine(settings, *e);
    return true;
}

bool Group::createPlaybackEngine(DspModuleSlot& slot, std::int32_t moduleClass, bool& changed)
{
    changed = false;
    // The slot carries its class only while it holds that object, so a
    // failed build is tried again by the next call.
    if (slot.moduleClass == moduleClass && (moduleClass == 0 || slot.isAllocated()))
        return true;
    // Cleared before the old engine goes, so every early return below leaves a slot that
    // slotEngine reads as empty.
    slot.moduleClass = 0;
    if (slot.isAllocated()) {
        // Set here as well as after a build: if the new allocation fails, the call returns false
        // with changed true, because the old engine is already gone.
        changed = true;
        slot.release(); // engines own nothing: no destructor to run
    }
    if (moduleClass == 0)
        return true;
    const std::size_t bytes = engineBytes(moduleClass);
    if (bytes == 0 || slot.allocate(static_cast<std::uint32_t>(bytes), true) != 0)
        return false;
    PlaybackEngine* e = construct(slot.data(), moduleClass);
    e->init(sampleRate);
    e->moduleClass = moduleClass;
    // Written last, once the object is built and initialised, as a matching class makes later
    // calls return early.
    slot.moduleClass = moduleClass;
    changed = true;
    return true;
}

void Group::configurePlaybackEngine(const PlaybackRecord& settings, PlaybackEngine& engine) const
{
    const double speed = settings.noteValue_speed.scaledRateFromNotes(settings.speed, tempo, 0.0f, 8.0f);
    switch (settings.playbackMode) {
    case kModeToneMachine:
    case kModeTimeMachine: {
        auto& g = static_cast<GrainEngine&>(engine);
        g.speedFactor = speed;
        g.speedExponent = 0.0;
        g.updateSpeed();
        if (settings.playbackMode == kModeToneMachine) {
            // The filtered variant arrives here too, so it has to derive from ToneMachineEngine.
            static_cast<ToneMachineEngine&>(g).readRate = settings.formantShift;
        } else {
            auto& t = static_cast<TimeMachineEngine&>(g);
            t.highQuality = settings.hiQuality != 0;
            t.setGrainSize(framesOf(settings.grainLength, sampleRate));
        }
        g.applySmooth(settings.smooth);
        break;
    }
    case kModeSliceMachine: {
        auto& s = static_cast<SliceMachineEngine&>(engine);
        s.pendingTimeScale = sliceTimeScale(static_cast<float>(speed));
        s.attackFrames = framesOf(settings.sliceAttack, sampleRate);
        s.releaseFrames = framesOf(settings.sliceRelease, sampleRate);
        break;
    }
    case kModeTimeMachine2: {
        auto& t = static_cast<TimeMachine2Engine&>(engine);
        t.setSpeed(static_cast<float>(speed));
        t.transientSize = settings.transientSize;
        t.transientCopy = settings.transientCopy != 0;
        break;
    }
    default:
        break;
    }
}

bool Group::updatePlaybackEngine(bool* changed)
{
    // Skips allocating modulatorObjects just to hold an empty slot. Once they exist the call goes
    // on, so that switching to a sampler mode releases the previous engine.
    if (!modulatorObjects && playbackEngineClass(playback) == kEngineNone)
        return true; // the plain sampler modes need no engine object
    bool replaced = false;
    DspModuleSlot* slot = playbackSlot();
    const bool ok = slot && setPlaybackMode(playback, *slot, replaced);
    // Only ever raises the caller's flag, so one flag can gather several calls. It is updated on
    // failure too, since an engine may have been dropped by then.
    if (changed)
        *changed = *changed || replaced;
    return ok;
}

DspModuleSlot* Group::playbackSlot()
{
    if (!modulatorObjects) {
        // A failed allocation yields null instead of throwing, and updatePlaybackEngine turns that
        // into false.
        modulatorObjects.reset(new (std::nothrow) ModulatorObjects);
        if (!modulatorObjects)
            return nullptr;
    }
    return &modulatorObjects->playbackSlot;
}

PlaybackEngine* Group::playbackEngine() const
{
    return modulatorObjects ? slotEngine(modulatorObjects->playbackSlot) : nullptr;
}

} // namespace zorvik
