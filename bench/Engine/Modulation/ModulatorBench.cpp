#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/LfoSine.h"

#include <benchmark/benchmark.h>
