/*
 * Carries panel edits to the sampler engine and reads parameter values back, both addressed by the
 * current instrument. Writes funnel through send, which drops them when there is no engine or the
 * instrument index is negative; the reads answer zero in the same case. The mouse helpers unpack
 * the event nested in a control message, so a panel can tell a plain left release from one with
 * Ctrl.
 */
#include "application/panels/sound/SoundPanel.h"

#include "Engine/Base/ProgramSettings.h"
#include "application/forms/MainForm.h"
#include "gp/Assert.h"
#include "uia/Events.h"
#include "vgl/Control.h"
#include "vgl/Selector.h"

namespace zorvik {

namespace {

constexpr std::int32_t kCtrlFlag = 0x20000000;

const uia::MouseEvent* releaseOf(const void* data)
{
    if (!data)
        return nullptr;
    // The cast is unchecked, so data must point to a SourceEvent. Its code is tested before the
    // inner cast, because the nested pointer is read as a mouse event only for that code.
    const auto* source = static_cast<const vgl::SourceEvent*>(data);
    if (source->code != uia::EvMouseButton || !source->data)
        return nullptr;
    const auto* e = static_cast<const uia::MouseEvent*>(source->data);
    return e->button == 1 && e->action == 2 ? e : nullptr;
}

} // namespace

bool SoundPanel::isCtrlRelease(const void* data)
{
    const uia::MouseEvent* e = releaseOf(data);
    return e && (e->modifiers & kCtrlFlag) != 0;
}

bool SoundPanel::isLeftRelease(const void* data, std::int32_t* x, std::int32_t* y)
{
    // On false, x and y keep their old contents, so callers must test the result first.
    const uia::MouseEvent* e = releaseOf(data);
    if (!e)
        return false;
    if (x)
        *x = e->x;
    if (y)
        *y = e->y;
    return true;
}

void SoundPanel::send(
    std::int32_t id, ParameterWord value, std::int32_t modulator, std::int32_t group, std::int32_t extra)
{
    SamplerEngine* e = engine();
    const std::int32_t slot = currentInstrument();
    if (!e || slot < 0)
        return;
    if (gpTraceEnabled())
        gpDebugPrint("panel FRM %d sets parameter %d = %g (0x%08X) index %d group %d extra %d\n",
            resourceId(), id, static_cast<double>(value.asFloat()), value.bits, modulator, group, extra);
    e->setParameter(slot, id, value, modulator, group, extra);
}

void SoundPanel::sendEdit(
    std::int32_t id, float control, float unit, std::int32_t modulator, std::int32_t group)
{
    // The edited parameter's id travels as extra, since 277 already fills the id argument.
    send(kAutomationFeedback, ParameterWord::ofFloat(control), modulator, group, id);
    send(id, ParameterWord::ofFloat(unit), modulator, group, 0);
}

std::int32_t SoundPanel::readInt(
    std::int32_t id, std::int32_t group, std::int32_t modulator, std::int32_t sub)
{
    SamplerEngine* e = engine();
    const std::int32_t slot = currentInstrument();
    if (!e || slot < 0)
        return 0;
    return e->getParameter(slot, id, kReadRaw, modulator, group, sub).word.asInt();
}

float SoundPanel::readFloat(std::int32_t id, std::int32_t group, std::int32_t modulator, std::int32_t sub)
{
    SamplerEngine* e = engine();
    const std::int32_t slot = currentInstrument();
    if (!e || slot < 0)
        return 0.0f;
    return e->getParameter(slot, id, kReadRaw, modulator, group, sub).word.asFloat();
}

void SoundPanel::autoEnable(
    std::int32_t bypassId, std::int32_t group, std::int32_t modulator, std::int32_t flag)
{
    if (!gProgramSettings.autoEnableFX)
        return;
    // Only the low byte decides: 0x101 is cleared, 0x100 is left alone. Without an engine or
    // instrument readInt gives 0, so no notification goes out either.
    if ((readInt(bypassId, group, modulator) & 0xFF) == 0)
        return;
    send(bypassId, ParameterWord::ofInt(0), modulator, group, 0);
    notifyMainForm(flag);
}

void SoundPanel::openAutomation(
    std::int32_t id, std::int32_t extra, bool instrumentLevel, std::int32_t modulator)
{
    if (MainForm* m = mainForm())
        m->openAutomationDialog(id, extra, instrumentLevel, modulator);
}

void SoundPanel::applyResetMode(vgl::Selector* knob)
{
    if (knob)
        knob->setResetMode(gProgramSettings.enableDefaultClick ? 4u : 1u);
}

} // namespace zorvik
