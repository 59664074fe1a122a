// The tempo and slice map dialogs (see MappingDialogs.h).
#include "application/panels/mapping/MappingDialogs.h"

#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "Engine/Samples/SampleData.h"
#include "application/forms/Dialogs.h"
#include "gp/Assert.h"
#include "gp/Settings.h"
#include "vgl/ButtonMenu.h"
#include "vgl/FormHost.h"
#include "vgl/Label.h"
#include "vgl/SkinResources.h"
#include "vgl/Switch.h"
#include "vgl/ValueEdit.h"

#include <cmath>
#include <cstdio>

namespace zorvik {

namespace {

// Runs two modal dialogs: one ties a zone's tempo to its length in bars and beats, the other
// gathers the numbers for mapping slices to keys. A form binds its controls and turns later
// control messages into member fields, while the dialog around it closes on OK or Cancel and run()
// returns the form's result. In the tempo form recompute() keeps tempo, factor, bars and beats in
// agreement, and applyTempoResults() writes them to the zone. The registered handlers build a
// dialog for a request, read its fields back before it is destroyed and only then close the skin.
constexpr int kValueChanged = 100001;
// The tempo form drops this message and takes others, while the slice map form acts on
// kValueChanged alone.
constexpr int kIgnored = 100101;

// These are the stored setting names, odd spellings included; with a changed name bind() would
// miss the value saved under the old one.
const char* const kSyncKey = "TempoDlgSyncToMaster";
const char* const kRetriggerKey = "TempoDlgRetrigger";
const char* const kLengthKey = "TempoDlgLenghMode";
const char* const kNumeratorKey = "TempoDlgNominator";
const char* const kDenominatorKey = "TempoDlgDenominator";
const char* const kBarsKey = "TempoDlgBars";
const char* const kBeatsKey = "TempoDlgBeats";

std::int32_t setting(const char* key, std::int32_t fallback)
{
    std::int32_t v = fallback;
    if (gpSettings)
        gpSettings->readInt(key, fallback, &v, SettingsScopeUserThenMachine);
    return v;
}

// Rejects zero, negative, infinite and NaN values, so whatever passes can be divided by.
bool usable(double v)
{
    return std::isfinite(v) && v > 0.0;
}

/// A denominator rounded down to a power of two (values below 3 stay).
std::int32_t powerOfTwoBelow(std::int32_t d)
{
    // 1 and 2 are powers of two already. 0 and negative values pass through, which is why
    // recompute() tests the result for at least 1.
    if (d < 3)
        return d;
    std::int32_t p = 1;
    // Doubles while the next power still fits: 6 gives 4, 12 gives 8, and anything from 64 up
    // gives 64.
    while (p * 2 <= d && p < 64)
        p *= 2;
    return p;
}

void showField(vgl::ValueEdit* f, double v)
{
    if (f)
        f->setValue(static_cast<float>(v));
}

} // namespace

double fieldValue(const vgl::Control* control)
{
    // A null pointer or a control of another class reads as 0, which usable() turns away in the
    // tempo form.
    const auto* f = dynamic_cast<const vgl::ValueEdit*>(control);
    if (!f)
        return 0.0;
    switch (f->type()) {
    case 0:
        return f->value();
    case 1:
    case 2:
    case 3:
        return std::trunc(f->value());
    default:
        return 0.0;
    }
}

// ---------------------------------------------------------------------------
// Tempo

void TempoForm::setZone(SamplerEngine* engine, std::int32_t slot, std::int32_t group, std::int32_t zone)
{
    // Must run before load(), because bind() looks the zone up through these numbers.
    m_engine = engine;
    m_slot = slot;
    m_group = group;
    m_zone = zone;
    setEngineCache(engine);
}

vgl::ValueEdit* TempoForm::field(int id) const
{
    return dynamic_cast<vgl::ValueEdit*>(control(id));
}

bool TempoForm::load(int frmId)
{
    if (!AppForm::load(frmId))
        return false;
    bind();
    return true;
}

void TempoForm::bind()
{
    // Type 1 makes fieldValue() truncate these counts to whole numbers; tempo and factor keep the
    // type they were loaded with.
    for (int id : {kBars, kBeats, kNumerator, kDenominator, kRetriggerBars, kRetriggerBeats})
        if (vgl::ValueEdit* f = field(id))
            f->setType(1);
    for (int id : {kLengthBasis, kSync, kBars, kBeats, kTempo, kMaster, kFactor, kOk, kCancel, kNumerator,
             kDenominator, kRetrigger, kRetriggerBars, kRetriggerBeats})
        if (vgl::Control* c = control(id))
            c->addListener(this);
    for (int id : {kBeats, kBars})
        if (vgl::ValueEdit* f = field(id))
            f->setMinimum(0.0f);
    if (vgl::Control* master = control(kMaster))
        master->setVisible(false);

    Zone* z = m_engine ? m_engine->zone(m_slot, m_zone) : nullptr;
    syncToMaster = setting(kSyncKey, 1) != 0;
    retrigger = setting(kRetriggerKey, 1) != 0;
    // A negative number in this record counts as not set: the saved setting takes its place, then
    // the built-in default.
    const RetriggerInfo r = z ? z->mRetriggerInfo : RetriggerInfo{};
    lengthMode = r.lengthMode >= 0 ? r.lengthMode : setting(kLengthKey, 3);
    numerator = r.signNominator >= 0 ? r.signNominator : setting(kNumeratorKey, 4);
    denominator = r.signDenominator >= 0 ? r.signDenominator : setting(kDenominatorKey, 4);
    bars = r.bars >= 0 ? r.bars : setting(kBarsKey, 1);
    beats = r.beats >= 0 ? r.beats : setting(kBeatsKey, 0);
    // A stored signature of 0 would divide below.
    if (numerator < 1)
        numerator = 4;
    if (denominator < 1)
        denominator = 4;
    if (bars + beats <= 0)
        bars = 1;
    if (auto* s = dynamic_cast<vgl::Switch*>(control(kRetrigger)))
        s->setSwitchState(retrigger ? 1 : 0);
    showField(field(kNumerator), numerator);
    showField(field(kDenominator), denominator);
    showField(field(kBars), bars);
    showField(field(kBeats), beats);
    // A stored clock count marks the retrigger length as set, so recompute() will not overwrite it
    // with the main bars and beats.
    if (z && z->mRetriggerInfo.clockCount > 0) {
        retriggerLengthSet = true;
        clockCount = z->mRetriggerInfo.clockCount;
        // c is the clocks in one bar, 96 in 4/4. A count of 120 is 1.25 bars, shown as 1 bar; its
        // 5 beats less the 4 in that bar leave 1 beat.
        const double c = 6.0 * denominator * numerator;
        const auto rb = static_cast<std::int32_t>(clockCount / c + 0.5);
        const auto rt = static_cast<std::int32_t>(denominator * clockCount / c + 0.5) - rb * denominator;
        showField(field(kRetriggerBars), rb);
        showField(field(kRetriggerBeats), rt);
    } else {
        retriggerLengthSet = false;
    }
    if (auto* s = dynamic_cast<vgl::Switch*>(control(kSync)))
        s->setSwitchState(syncToMaster ? 1 : 0);
    // Modes 1 and 2 select the item of the same number. Another mode, such as the default 3, shows
    // item 0, while lengthMode keeps its value until the menu is used.
    if (auto* m = dynamic_cast<vgl::ButtonMenu*>(control(kLengthBasis)))
        m->setSelectedItem(lengthMode == 1 || lengthMode == 2 ? lengthMode : 0);
    showField(field(kFactor), 1.0);
    // A known tempo is treated as if typed, so factor, bars and beats follow from it. Otherwise
    // tempo and factor are derived from the bars and beats set above.
    if (z && z->origTempo > 0.0f) {
        showField(field(kTempo), z->origTempo);
        recompute(kTempo);
    } else {
        recompute(0);
    }
}

void TempoForm::recompute(int changed)
{
    // The changed field is the source: tempo gives factor, bars and beats; factor gives tempo,
    // bars and beats; anything else gives tempo and factor. Without a zone or sample, or with a
    // negative group, nothing is touched.
    Instrument* ins = m_engine && m_slot >= 0 ? m_engine->instrument(m_slot) : nullptr;
    Zone* z = ins && m_group >= 0 ? ins->zone(m_zone) : nullptr;
    if (!z || !z->sample)
        return;
    const float song = m_engine->songTempo();
    const double a = song > 0.0f ? static_cast<double>(song) : 120.0;
    showField(field(kMaster), a);
    const SampleData& s = *z->sample;
    double frames = s.frames;
    const auto* basis = dynamic_cast<const vgl::ButtonMenu*>(control(kLengthBasis));
    const std::uint32_t item = basis ? basis->switchState() : 0;
    // Item 1 measures the first loop, or the whole sample if that loop is inactive or empty. Item
    // 2 counts sampleEnd as an offset from the end: 1000 frames with start 100 and end -200 leave
    // 700.
    if (item == 1 && z->loops[0].isActive() && z->loops[0].loopLength > 0)
        frames = z->loops[0].loopLength;
    else if (item == 2)
        frames = static_cast<double>(s.frames) + z->sampleEnd - z->sampleStart;
    const double rate = s.rate > 0 ? s.rate : 0.0;
    // 88200 frames at 44100 Hz are 2000 ms, or 1/30 minute. An unknown rate gives 0, which
    // usable() turns away below.
    const double minutes = rate > 0.0 ? frames / (rate * 0.001) * (1.0 / 60000.0) : 0.0;

    const Group* g = ins->group(z->groupIndex);
    if (auto* sync = dynamic_cast<vgl::Switch*>(control(kSync))) {
        // In playback mode 0 the sync switch is hidden and forced off, so applyTempoResults()
        // sends no sync parameter for such a group.
        if (g && g->playback.playbackMode.load() == 0) {
            sync->setSwitchState(0);
            sync->setVisible(false);
            syncToMaster = false;
        } else {
            sync->setVisible(true);
        }
    }

    // These are working copies, so an entry that cannot be used leaves the members at their
    // previous values.
    double f = factor, t = tempo;
    const double num = fieldValue(field(kNumerator)), den = fieldValue(field(kDenominator));
    // Captures t by reference, so the new tempo has to be assigned before the call.
    auto barsAndBeats = [&] {
        if (!usable(minutes) || !usable(num) || !usable(den))
            return;
        // q is whole quarter notes per bar, 4 for 4/4 and 3 for 6/8. A bar shorter than a quarter,
        // such as 1/8, gives 0 and must not be divided by.
        const double q = std::trunc(num / (den * 0.25));
        if (q <= 0.0)
            return;
        // n is the length in quarter notes. 2.5 seconds at 120 give 5, so b rounds 1.25 to 1 bar
        // and 1 beat remains.
        const double n = minutes * t;
        const auto b = static_cast<std::int32_t>(std::trunc(n / q + 0.5));
        const auto rest = static_cast<std::int32_t>(std::trunc(n + 0.5)) - b * static_cast<std::int32_t>(q);
        showField(field(kBars), b);
        showField(field(kBeats), rest);
    };
    if (changed == kTempo) {
        const double entered = fieldValue(field(kTempo));
        if (usable(entered)) {
            t = entered;
            f = a / t;
            showField(field(kFactor), f);
            barsAndBeats();
        }
    } else if (changed == kFactor) {
        const double entered = fieldValue(field(kFactor));
        if (usable(entered)) {
            f = entered;
            t = a / f;
            showField(field(kTempo), t);
            barsAndBeats();
        }
    } else {
        // Bars, beats, signature, length basis and retrigger edits arrive here, as does 0 for a
        // plain refresh. The denominator is rounded first because the bar length depends on it.
        const auto d = static_cast<std::int32_t>(fieldValue(field(kDenominator)));
        const std::int32_t rounded = powerOfTwoBelow(d);
        if (rounded != d)
            showField(field(kDenominator), rounded);
        // The bar length is not truncated here, so 7/8 counts 3.5 quarters. One 4/4 bar lasting
        // 1/30 minute gives a tempo of 4 * 30 = 120.
        const double q = rounded >= 1 ? fieldValue(field(kNumerator)) / (rounded * 0.25) : 0.0;
        const double length = fieldValue(field(kBars)) * q + fieldValue(field(kBeats));
        const double newTempo = usable(minutes) ? length / minutes : 0.0;
        if (usable(newTempo)) {
            t = newTempo;
            f = a / t;
            showField(field(kFactor), f);
            showField(field(kTempo), t);
        }
    }
    // Both are stored together or not at all, so factor and tempo stay a matching pair.
    if (usable(f) && usable(t)) {
        factor = static_cast<float>(f);
        tempo = static_cast<float>(t);
    }
    bars = static_cast<std::int32_t>(fieldValue(field(kBars)));
    beats = static_cast<std::int32_t>(fieldValue(field(kBeats)));
    numerator = std::max(static_cast<std::int32_t>(fieldValue(field(kNumerator))), 1);
    denominator = std::max(static_cast<std::int32_t>(fieldValue(field(kDenominator))), 1);

    // The typed length now stands on its own. Returning here keeps the clock count that
    // onControlChanged() has just worked out.
    if (changed == kRetriggerBars || changed == kRetriggerBeats) {
        retriggerLengthSet = true;
        return;
    }
    // Until a retrigger length is set it follows the main one. In 4/4 a bar is 96 clocks and a
    // beat 24, so 2 bars and 1 beat make 216.
    if (!retriggerLengthSet) {
        showField(field(kRetriggerBars), bars);
        showField(field(kRetriggerBeats), beats);
        clockCount = static_cast<std::int32_t>(fieldValue(field(kRetriggerBars)) * 6 * denominator * numerator
            + fieldValue(field(kRetriggerBeats)) * 6 * denominator);
    }
}

bool TempoForm::onControlChanged(int id, int message)
{
    // With the instrument gone even OK is ignored here, so result stays 1 and the dialog counts as
    // cancelled.
    if (message == kIgnored || !m_engine || !m_engine->hasInstrument(m_slot))
        return false;
    switch (id) {
    case kLengthBasis:
        if (const auto* m = dynamic_cast<const vgl::ButtonMenu*>(control(kLengthBasis))) {
            lengthMode = static_cast<std::int32_t>(m->switchState());
            recompute(kLengthBasis);
        }
        return true;
    case kSync:
        if (const auto* s = dynamic_cast<const vgl::Switch*>(control(kSync)))
            syncToMaster = s->switchState() != 0;
        return true;
    case kRetrigger:
        if (const auto* s = dynamic_cast<const vgl::Switch*>(control(kRetrigger)))
            retrigger = s->switchState() != 0;
        return true;
    case kCancel:
        result = 1;
        return true;
    case kOk:
        result = 0;
        return true;
    case kNumerator:
    case kTempo:
    case kDenominator:
    case kFactor:
    case kBars:
    case kBeats:
        recompute(id);
        return true;
    case kRetriggerBars:
    case kRetriggerBeats:
        // The count is worked out here because recompute() returns early for these two fields
        // without doing so.
        clockCount = static_cast<std::int32_t>(fieldValue(field(kRetriggerBars)) * 6 * denominator * numerator
            + fieldValue(field(kRetriggerBeats)) * 6 * denominator);
        recompute(kRetriggerBars);
        return true;
    default:
        return false;
    }
}

TempoDialog::TempoDialog(uia::UIObject* owner, vgl::SkinResources* skin, SamplerEngine* engine,
    std::int32_t slot, std::int32_t group, std::int32_t zone)
    : vgl::FormDialog(nullptr, nullptr, true)
    , m_owner(owner)
{
    setSkinResources(skin);
    m_form.setSkinResources(skin);
    m_form.setZone(engine, slot, group, zone);
    if (host())
        host()->appendFormResource(&m_form, TempoForm::kFormId, true);
    // The form listens to these two buttons as well: it records the result, and the dialog closes
    // the window.
    for (int id : {TempoForm::kCancel, TempoForm::kOk})
        if (vgl::Control* c = m_form.control(id))
            c->addListener(this);
}

TempoDialog::~TempoDialog()
{
    // m_form is a member and is destroyed before the base class, so the host must let go of it
    // first.
    if (host())
        host()->removeForm(&m_form);
}

bool TempoDialog::handle(int id, int, void*)
{
    if (id != TempoForm::kCancel && id != TempoForm::kOk)
        return false;
    closeDialog();
    return true;
}

int TempoDialog::run()
{
    // Passing 0 derives tempo and factor from the displayed bars and beats, so the window opens
    // with figures that agree.
    m_form.recompute(0);
    showModal("sync options", m_owner);
    return m_form.result;
}

void applyTempoResults(SamplerEngine& engine, std::int32_t slot, std::int32_t zoneIndex, const TempoForm& f)
{
    Instrument* ins = engine.instrument(slot);
    Zone* z = ins ? ins->zone(zoneIndex) : nullptr;
    if (!z)
        return;
    z->origTempo = f.tempo;
    RetriggerInfo& r = z->mRetriggerInfo;
    r.lengthMode = f.lengthMode;
    r.bars = f.bars;
    r.beats = f.beats;
    r.signNominator = f.numerator > 0 ? f.numerator : 4;
    r.signDenominator = f.denominator > 0 ? f.denominator : 4;
    if (r.bars <= 0 && r.beats <= 0)
        r.bars = 1;
    const Group* g = ins->group(z->groupIndex);
    // The factor goes to parameter 118 for a group in playback mode 0 and to 32 otherwise,
    // including when the zone has no group.
    const bool sampler = g && g->playback.playbackMode.load() == 0;
    engine.setParameter(
        slot, sampler ? 118 : 32, ParameterWord::ofFloat(f.factor), -1, z->groupIndex, zoneIndex);
    if (f.syncToMaster)
        engine.setParameter(slot, 193, ParameterWord::ofInt(15), -1, z->groupIndex, zoneIndex);
    // The old clock count is left alone while retriggering is off, so bind() can show it again
    // later.
    r.active = f.retrigger ? 1 : 0;
    if (f.retrigger)
        r.clockCount = f.clockCount;
    // bind() reads sync and retrigger back from here for any zone; the others serve zones without
    // numbers of their own.
    if (gpSettings) {
        gpSettings->writeInt(kSyncKey, f.syncToMaster ? 1 : 0, SettingsScopeUser);
        gpSettings->writeInt(kRetriggerKey, f.retrigger ? 1 : 0, SettingsScopeUser);
        gpSettings->writeInt(kLengthKey, f.lengthMode, SettingsScopeUser);
        gpSettings->writeInt(kNumeratorKey, f.numerator, SettingsScopeUser);
        gpSettings->writeInt(kDenominatorKey, f.denominator, SettingsScopeUser);
        gpSettings->writeInt(kBarsKey, f.bars, SettingsScopeUser);
        gpSettings->writeInt(kBeatsKey, f.beats, SettingsScopeUser);
    }
}

// ---------------------------------------------------------------------------
// Slice map

vgl::ValueEdit* SliceMapForm::field(int id) const
{
    return dynamic_cast<vgl::ValueEdit*>(control(id));
}

bool SliceMapForm::load(int frmId)
{
    if (!AppForm::load(frmId))
        return false;
    bind();
    return true;
}

void SliceMapForm::bind()
{
    for (int id : {kBeats, kBars})
        if (vgl::ValueEdit* f = field(id))
            f->setType(1);
    for (int id : {kCancel, kOk, kEnvelopes, kTemplate, kNumerator, kDenominator, kBaseKey, kAttack, kRelease,
             kEndKey, kStretch, kBeats, kBars})
        if (vgl::Control* c = control(id))
            c->addListener(this);
    showField(field(kDenominator), 4);
    showTempo();
    if (auto* s = dynamic_cast<vgl::Switch*>(control(kEnvelopes)))
        s->setSwitchState(envelopes ? 1 : 0);
    if (auto* s = dynamic_cast<vgl::Switch*>(control(kTemplate)))
        s->setSwitchState(0);
    showField(field(kNumerator), numerator);
    showField(field(kDenominator), denominator);
    showField(field(kBeats), beats);
    showField(field(kBars), bars);
    // The caller's key is unchecked until this call clamps it and fills the end key field too.
    setBaseKey(baseKey);
    showField(field(kSliceCount), sliceCount);
    showField(field(kAttack), attack);
    showField(field(kRelease), release);
    if (vgl::Control* c = control(kSliceCount))
        c->setVisible(false);
    showTempo();
}

std::string SliceMapForm::tempoText() const
{
    const auto* l = dynamic_cast<const vgl::Label*>(control(kTempoLabel));
    return l ? l->text() : std::string();
}

void SliceMapForm::showTempo()
{
    // Bars become quarter notes, divided by the length in minutes: one 4/4 bar over 2000 ms shows
    // 120.00. A length of 0 shows 0.00.
    const double quarters = beats + bars * numerator / (denominator * 0.25);
    const double t = lengthMs > 0.0 && denominator > 0 ? quarters / (lengthMs * (1.0 / 60000.0)) : 0.0;
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", std::isfinite(t) ? t : 0.0);
    if (auto* l = dynamic_cast<vgl::Label*>(control(kTempoLabel)))
        l->setText(text);
}

void SliceMapForm::setBaseKey(std::int32_t key)
{
    // With 16 slices a key of 120 drops to 111, which puts the end key at 127. Both fields are
    // rewritten so that each follows the other.
    baseKey = std::clamp(key, 0, std::max(0, 127 - sliceCount));
    showField(field(kBaseKey), baseKey);
    showField(field(kEndKey), baseKey + sliceCount);
}

bool SliceMapForm::onControlChanged(int id, int message)
{
    if (message != kValueChanged)
        return false;
    const double v = fieldValue(control(id));
    switch (id) {
    case kBars:
        bars = static_cast<std::int32_t>(v);
        showTempo();
        return true;
    case kBeats:
        beats = static_cast<std::int32_t>(v);
        showTempo();
        return true;
    case kNumerator:
        numerator = std::max(static_cast<std::int32_t>(v), 1);
        showTempo();
        return true;
    case kDenominator:
        denominator = std::max(static_cast<std::int32_t>(v), 1);
        showTempo();
        return true;
    case kBaseKey:
        setBaseKey(static_cast<std::int32_t>(v));
        return true;
    case kEndKey:
        // An end key is turned back into a base key: 76 with 16 slices gives 60.
        setBaseKey(static_cast<std::int32_t>(v) - sliceCount);
        return true;
    case kAttack:
        attack = static_cast<float>(v);
        return true;
    case kRelease:
        release = static_cast<float>(v);
        return true;
    case kStretch:
        // The field holds a percentage, so 50 becomes 0.5.
        stretch = static_cast<float>(v * 0.01);
        return true;
    case kEnvelopes:
        if (const auto* s = dynamic_cast<const vgl::Switch*>(control(kEnvelopes)))
            envelopes = s->switchState() != 0;
        return true;
    case kTemplate:
        if (const auto* s = dynamic_cast<const vgl::Switch*>(control(kTemplate)))
            saveTemplate = s->switchState() != 0;
        return true;
    case kOk:
        result = 0;
        return true;
    case kCancel:
        result = 1;
        return true;
    default:
        return false;
    }
}

SliceMapDialog::SliceMapDialog(uia::UIObject* owner, vgl::SkinResources* skin, std::int32_t numerator,
    std::int32_t denominator, std::int32_t baseKey, std::int32_t sliceCount, double lengthMs,
    std::int32_t beats, std::int32_t bars)
    : vgl::FormDialog(nullptr, nullptr, true)
    , m_owner(owner)
{
    setSkinResources(skin);
    m_form.setSkinResources(skin);
    // The members are filled before the form is appended, because bind() copies them into the
    // controls.
    m_form.numerator = std::max(numerator, 1);
    m_form.denominator = std::max(denominator, 1);
    m_form.sliceCount = std::clamp(sliceCount, 0, 127);
    m_form.baseKey = baseKey;
    m_form.lengthMs = lengthMs;
    m_form.beats = beats;
    m_form.bars = bars;
    if (host())
        host()->appendFormResource(&m_form, SliceMapForm::kFormId, true);
    for (int id : {SliceMapForm::kCancel, SliceMapForm::kOk})
        if (vgl::Control* c = m_form.control(id))
            c->addListener(this);
}

SliceMapDialog::~SliceMapDialog()
{
    if (host())
        host()->removeForm(&m_form);
}

bool SliceMapDialog::handle(int id, int, void*)
{
    if (id != SliceMapForm::kCancel && id != SliceMapForm::kOk)
        return false;
    closeDialog();
    return true;
}

int SliceMapDialog::run()
{
    showModal("SLICE MAPPING", m_owner);
    return m_form.result;
}

// ---------------------------------------------------------------------------

void registerMappingDialogs()
{
    // Returns 1, the cancelled result, when the request names no zone or the skin does not open.
    registerDialog(dialog::kTempo, [](DialogRequest& r) -> std::int32_t {
        if (!r.engine || r.slot < 0 || r.zone < 0)
            return 1;
        vgl::SkinResources skin;
        if (!skin.open(1, 1))
            return 1;
        std::int32_t result = 1;
        {
            // The inner scope destroys the dialog before the skin it points to is closed. A
            // negative group is raised to 0 because recompute() refuses one.
            TempoDialog dialog(r.owner, &skin, r.engine, r.slot, std::max(r.group, 0), r.zone);
            result = dialog.run();
            if (result == 0)
                applyTempoResults(*r.engine, r.slot, r.zone, dialog.form());
        }
        skin.close();
        return result;
    });
    registerDialog(dialog::kSliceMap, [](DialogRequest& r) -> std::int32_t {
        // No engine is needed: the dialog works on the request's numbers and hands its own back.
        vgl::SkinResources skin;
        if (!skin.open(1, 1))
            return 1;
        std::int32_t result = 1;
        {
            SliceMapDialog dialog(r.owner, &skin, static_cast<std::int32_t>(r.value("numerator", 4)),
                static_cast<std::int32_t>(r.value("denominator", 4)),
                static_cast<std::int32_t>(r.value("firstKey", 60)),
                static_cast<std::int32_t>(r.value("slices", 0)), r.value("lengthMs", 0.0),
                static_cast<std::int32_t>(r.value("beats", 0)),
                static_cast<std::int32_t>(r.value("bars", 1)));
            result = dialog.run();
            const SliceMapForm& f = dialog.form();
            // The values go back even after a cancel, so the caller has to check the result before
            // using them.
            r.values["firstKey"] = f.baseKey;
            r.values["envelope"] = f.envelopes ? 1.0 : 0.0;
            r.values["attack"] = f.attack;
            r.values["release"] = f.release;
            r.values["stretch"] = f.stretch;
            r.values["template"] = f.saveTemplate ? 1.0 : 0.0;
            r.values["numerator"] = f.numerator;
            r.values["denominator"] = f.denominator;
            r.values["bars"] = f.bars;
            r.values["beats"] = f.beats;
        }
        skin.close();
        return result;
    });
}

} // namespace zorvik
