#include "Engine/Core/Group.h"

namespace zorvik {

void Group::createDefault()
{
    const std::int32_t zones = zoneCount;
    *this = Group();
    zoneCount = zones;
}

void Group::copyFrom(const Group& other)
{
    const std::int32_t zones = zoneCount;
    *this = other;
    zoneCount = zones;
}

std::int32_t Group::readParameters(ValuePairList pairs, std::uint16_t)
{
    for (const ValuePairNode& p : pairs) {
        const std::string& n = p.name;
        if (n == "volume")
            volume = patchFloat(p.value);
        else if (n == "pan")
            pan = patchFloat(p.value);
        else if (n == "tune")
            tune = patchFloat(p.value);
        else if (n == "keyTracking")
            keyTracking = patchFlag(p.value);
        else if (n == "reverse")
            reverse = patchFlag(p.value);
        else if (n == "releaseTrigger")
            releaseTrigger = patchFlag(p.value);
        else if (n == "releaseTriggerNoteMonophonic")
            releaseTriggerNoteMonophonic = patchFlag(p.value);
        else if (n == "rlsTrigCounter")
            rlsTrigCounter = patchInt(p.value);
        else if (n == "output")
            output = static_cast<std::int8_t>(patchInt(p.value));
        else if (n == "midiChannel")
            midiChannel = static_cast<std::int8_t>(patchInt(p.value));
        else if (n == "voiceGroup")
            voiceGroup = checkedVoiceGroup(patchInt(p.value)); // indexes 64 records on the audio thread
        else if (n == "selectedForEdit")
            selectedForEdit = patchFlag(p.value);
    }
    return 0;
}

std::int32_t Group::readModuleElement(ValuePairList pairs, std::int32_t kind, std::int32_t, std::uint16_t, bool)
{
    if (kind == 1)
        return sendLevels.readSendLevels(pairs);
    return 0;
}

void Group::setSampleLength(float ms, bool, bool)
{
    sampleLengthMs = ms;
}

} // namespace zorvik
