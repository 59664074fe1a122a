// The tempo dialog ("sync options") and the slice map dialog ("SLICE
// MAPPING"), opened by name through the dialog registry (Dialogs.h).
//
// Each is a form dialog hosting one form whose fields hold the results the
// caller reads afterwards. Both start cancelled: only OK gives result 0, so
// the window's close box cancels as CANCEL does. Entries that would divide
// by zero (a factor, tempo or length of 0) keep the previous values.
//
// Threads: user-interface thread only.
#pragma once

#include "application/forms/AppForm.h"
#include "vgl/FormDialog.h"

#include <cstdint>

namespace vgl {
class ButtonMenu;
class Label;
class Switch;
class ValueEdit;
} // namespace vgl

namespace zorvik {

class SamplerEngine;

/// The value of a field as the dialogs read it: float fields as they are,
/// integer and note fields truncated.
double fieldValue(const vgl::Control* field);

class TempoForm : public AppForm {
public:
    static constexpr int kFormId = 28;
    enum ControlId : int {
        kLengthBasis = 4,
        kSync = 5,
        kCancel = 7,
        kOk = 8,
        kNumerator = 15,
        kTempo = 16,
        kRetrigger = 17,
        kDenominator = 24,
        kMaster = 29,
        kFactor = 33,
        kBars = 36,
        kBeats = 41,
        kRetriggerBars = 44,
        kRetriggerBeats = 45,
    };

    void setZone(SamplerEngine* engine, std::int32_t slot, std::int32_t group, std::int32_t zone);
    bool load(int frmId) override;
    bool handle(int id, int message, void*) override { return onControlChanged(id, message); }
    bool onControlChanged(int id, int message);
    void recompute(int changed);
    vgl::ValueEdit* field(int id) const;

    std::int32_t result = 1;
    float factor = 1.0f;
    float tempo = 120.0f;
    bool syncToMaster = true;
    bool retrigger = true;
    bool retriggerLengthSet = false;
    std::int32_t clockCount = 0;
    std::int32_t numerator = 4, denominator = 4, bars = 1, beats = 0;
    std::int32_t lengthMode = 0;

private:
    void bind();
    SamplerEngine* m_engine = nullptr;
    std::int32_t m_slot = -1, m_group = -1, m_zone = -1;
};

class TempoDialog : public vgl::FormDialog, public vgl::ControlListener {
public:
    TempoDialog(uia::UIObject* owner, vgl::SkinResources* skin, SamplerEngine* engine, std::int32_t slot,
        std::int32_t group, std::int32_t zone);
    ~TempoDialog() override;
    bool handle(int id, int message, void* data) override;
    int run();
    TempoForm& form() { return m_form; }

private:
    uia::UIObject* m_owner;
    TempoForm m_form;
};

class SliceMapForm : public AppForm {
public:
    static constexpr int kFormId = 29;
    enum ControlId : int {
        kEnvelopes = 2,
        kTemplate = 4,
        kOk = 5,
        kCancel = 7,
        kTempoLabel = 15,
        kNumerator = 16,
        kRelease = 17,
        kAttack = 19,
        kDenominator = 20,
        kBaseKey = 29,
        kEndKey = 38,
        kSliceCount = 41,
        kStretch = 43,
        kBeats = 50,
        kBars = 51,
    };

    bool load(int frmId) override;
    bool handle(int id, int message, void*) override { return onControlChanged(id, message); }
    bool onControlChanged(int id, int message);
    void showTempo();
    vgl::ValueEdit* field(int id) const;
    std::string tempoText() const;

    std::int32_t result = 1;
    double lengthMs = 0.0;
    std::int32_t numerator = 4, denominator = 4, beats = 0, bars = 1;
    bool envelopes = true;
    float attack = 0.75f, release = 12.5f, stretch = 0.0f;
    std::int32_t baseKey = 60, sliceCount = 0;
    bool saveTemplate = false;

private:
    void bind();
    /// Base key within 0..127 − slice count, so that the end key stays a key.
    void setBaseKey(std::int32_t key);
};

class SliceMapDialog : public vgl::FormDialog, public vgl::ControlListener {
public:
    SliceMapDialog(uia::UIObject* owner, vgl::SkinResources* skin, std::int32_t numerator,
        std::int32_t denominator, std::int32_t baseKey, std::int32_t sliceCount, double lengthMs,
        std::int32_t beats, std::int32_t bars);
    ~SliceMapDialog() override;
    bool handle(int id, int message, void* data) override;
    int run();
    SliceMapForm& form() { return m_form; }

private:
    uia::UIObject* m_owner;
    SliceMapForm m_form;
};

/// Stores an accepted tempo dialog's results in its zone and the settings.
void applyTempoResults(SamplerEngine& engine, std::int32_t slot, std::int32_t zone, const TempoForm& form);

void registerMappingDialogs();

} // namespace zorvik
