#include "Engine/Patch/PatchAutomation.h"

#include "Engine/Parameters/AutomationTable.h"
#include "Engine/Parameters/AutomationTags.h"
#include "Engine/Patch/PatchTextWriter.h"

namespace zorvik {

namespace {

constexpr std::uint16_t kAutomationObjectVersion = 0x0050;

bool readable(const AutomationObject* o)
{
    return o != nullptr && automationTargetTag(o->targetId()) != nullptr;
}

/// The objects a save keeps: the user's own assignments that read back. The
/// ones the program makes by itself (the standard controllers, the host
/// automation of a converted instrument) are made again where they belong;
/// writing them would add them to the file once more with every save.
bool written(const AutomationObject* o)
{
    return readable(o) && !o->autoCreated;
}

} // namespace

std::int32_t readAutomationObject(AutomationTable& table, ValuePairList values, std::uint16_t /*version*/,
    AutomationHost* host, std::int32_t groupIndex, std::int32_t instrumentSlot)
{
    std::int32_t type = AutomationObject::kMidiController;
    std::int32_t target = -1;
    std::int32_t controller = 0;
    std::int32_t modulatorIndex = 0;
    float delay = 0.0f;
    bool softTakeOver = false;
    std::int32_t read = 0;
    for (const ValuePairNode& v : values) {
        if (v.name == "type") {
            if (v.value == "midiController") {
                type = AutomationObject::kMidiController;
                ++read;
            } else if (v.value == "hostAutomation") {
                type = AutomationObject::kHostAutomation;
                ++read;
            }
        } else if (v.name == "targetTag") {
            const std::int32_t id = automationTargetFromTag(v.value);
            if (id >= 0) {
                target = id;
                ++read;
            }
        } else if (v.name == "midiCC") {
            controller = patchInt(v.value);
            ++read;
        } else if (v.name == "modIdx") {
            modulatorIndex = patchInt(v.value);
            ++read;
        } else if (v.name == "delayMS") {
            delay = patchFloat(v.value);
            ++read;
        } else if (v.name == "softTakeOver") {
            softTakeOver = patchFlag(v.value);
            ++read;
        }
    }
    if (target < 0)
        return read;
    // The table refuses targets its level cannot hold and modulator slots
    // outside the target's range, and drops the element when it is full.
    AutomationObject* o = table.assign(host, target, type, instrumentSlot, groupIndex, modulatorIndex);
    if (o == nullptr)
        return read;
    o->setDelay(delay);
    o->controller = controller;
    o->softTakeOver = softTakeOver;
    o->setValue(0.5f);
    table.updateTypeFlags();
    return read;
}

bool writeAutomationObject(const AutomationObject& o, PatchTextWriter& out, int level)
{
    const int in = level + 1;
    out.open(level, "AutObj", kAutomationObjectVersion);
    if (o.type == AutomationObject::kMidiController)
        out.text(in, "type", "midiController");
    else if (o.type == AutomationObject::kHostAutomation)
        out.text(in, "type", "hostAutomation");
    out.integer(in, "midiCC", o.controller);
    out.integer(in, "modIdx", o.modulatorIndex);
    out.number(in, "delayMS", o.delayMs);
    out.flag(in, "softTakeOver", o.softTakeOver);
    const char* tag = automationTargetTag(o.targetId());
    out.text(in, "targetTag", tag != nullptr ? tag : "");
    out.close(level, "AutObj");
    return out.ok();
}

void writeAutomationElement(const AutomationTable& table, PatchTextWriter& out, int level)
{
    bool any = false;
    for (std::int32_t i = 0; i < table.count() && !any; ++i)
        any = written(table.entry(i));
    if (!any)
        return;
    out.line(level, "<Automation>");
    for (std::int32_t i = 0; i < table.count(); ++i) {
        if (written(table.entry(i)))
            writeAutomationObject(*table.entry(i), out, level + 1);
    }
    out.line(level, "</Automation>");
}

} // namespace zorvik
