// ALSA sequencer MIDI ports (where /dev/snd/seq exists).
#include <memory>

#include "dsp/devices/MidiDevice.h"

std::unique_ptr<TMidiPortProvider> makeAlsaMidiProvider() { return nullptr; }
