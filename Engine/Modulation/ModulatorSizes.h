// Sizes of the modulator classes for the engine core: a voice's modulation
// area holds one copy (Modulator::cloneInto) per slot, so each slot must take
// the largest modulator class this build provides.
#pragma once

#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/EnvelopeDbd.h"
#include "Engine/Modulation/EnvelopeFollower.h"
#include "Engine/Modulation/EnvelopeQz5.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/LfoMulti.h"
#include "Engine/Modulation/LfoRandom.h"
#include "Engine/Modulation/LfoRectangle.h"
#include "Engine/Modulation/LfoSawtooth.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/LfoTriangle.h"
#include "Engine/Modulation/StepModulator.h"

#include <algorithm>
#include <cstddef>

namespace zorvik {

/// Largest object of any modulator class.
inline constexpr std::size_t kMaxModulatorObjectSize = std::max(
    {sizeof(LfoSine), sizeof(LfoRandom), sizeof(LfoMulti), sizeof(LfoRectangle), sizeof(LfoSawtooth),
        sizeof(LfoTriangle), sizeof(EnvelopeAhdsr), sizeof(EnvelopeDbd), sizeof(EnvelopeQz5),
        sizeof(StepModulator), sizeof(EnvelopeFollower), sizeof(GlideModulator), sizeof(ExternalModSource)});
/// Strictest alignment of any modulator class.
inline constexpr std::size_t kModulatorObjectAlignment = std::max({alignof(LfoSine), alignof(LfoRandom),
    alignof(LfoMulti), alignof(LfoRectangle), alignof(LfoSawtooth), alignof(LfoTriangle),
    alignof(EnvelopeAhdsr), alignof(EnvelopeDbd), alignof(EnvelopeQz5), alignof(StepModulator),
    alignof(EnvelopeFollower), alignof(GlideModulator), alignof(ExternalModSource)});

} // namespace zorvik
