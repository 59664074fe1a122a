// The parameter table against the rest of the system: its names against the
// automation target tags, and every plain-float row through the setter and
// the read-back at each level where it has a case, with a record that uses the
// field and with one that does not.
#include "Engine/Core/ParameterTable.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Parameters/AutomationTags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zorvik {
namespace {

TEST(ParameterTable, RowsCarryTheirIdsAndTheAutomationTags)
{
    std::int32_t tagged = 0;
    for (std::int32_t id = 0; id < kParameterRows; ++id) {
        const ParameterRow& row = parameterRow(id);
        EXPECT_EQ(row.id, id);
        if (const char* tag = automationTargetTag(id)) {
            ++tagged;
            // A named constant bound to the wrong number puts the name on
            // another row.
            ASSERT_NE(row.name, nullptr) << "id " << id;
            EXPECT_STREQ(row.name, tag) << "id " << id;
            EXPECT_TRUE(row.curve) << "id " << id;
            EXPECT_NE(row.family, ParameterFamily::kNone) << "id " << id;
        }
        if (row.field) {
            EXPECT_EQ(row.reading, ValueReading::kFloat) << "id " << id;
        }
        if (row.levels != kNoLevel) {
            EXPECT_NE(row.family, ParameterFamily::kNone) << "id " << id;
        }
    }
    EXPECT_EQ(tagged, 102);
    for (std::int32_t id : {-1, 278, 600}) {
        EXPECT_EQ(parameterRow(id).family, ParameterFamily::kNone);
        EXPECT_EQ(parameterRow(id).levels, kNoLevel);
        EXPECT_FALSE(parameterRow(id).curve);
    }
}

struct Fields : ::testing::Test {
    SamplerEngine engine;
    Instrument* ins = nullptr;

    void SetUp() override
    {
        ins = engine.multi().createSlot(0, 48000.0f, 0.0f, nullptr, 0);
        ASSERT_NE(ins, nullptr);
        ins->group(0)->selectedForEdit = 1;
    }

    /// Puts the records in a shape that uses (or, with `uses` false, does
    /// not use) the row's field.
    void shape(const ParameterRow& row, bool uses)
    {
        Group& g = *ins->group(0);
        const std::int32_t id = row.id;
        if (row.family == ParameterFamily::kFilter) {
            const std::int32_t used
                = id <= parameters::kResonance ? 3 : (id <= parameters::kFilterGain ? 15 : 17);
            const std::int32_t type = uses ? used : (used == 3 ? 0 : 3);
            g.inserts.filter.type = type;
            ins->inserts.filter.filter.type = type;
        }
        for (SendParameters* s : {static_cast<SendParameters*>(&ins->sendSettings.chorus),
                 static_cast<SendParameters*>(&ins->sendSettings.flanger),
                 static_cast<SendParameters*>(&ins->sendSettings.phaser),
                 static_cast<SendParameters*>(&ins->sendSettings.reverb),
                 static_cast<SendParameters*>(&ins->sendSettings.delay)})
            s->on = true;
        InternalModulatorSlot& m = g.intMods[0];
        m.routing.clear();
        m.routing.entries[0] = {kTargetPitch, -1, 0.5f};
        m.routing.count = 1;
        if (id >= parameters::kAtkCurve && id <= parameters::kBreak) {
            m.kind = kModEnvelope;
            const bool ahdsr = id <= parameters::kRelease;
            m.envelope.type = uses == ahdsr ? kEnvelopeAhdsr : kEnvelopeDbd;
        } else if (id >= parameters::kLfoSine && id <= parameters::kLfoRand) {
            m.kind = kModLfo;
            m.waveform = uses ? 5 : 0;
        } else if (id >= parameters::kEnvfAttack && id <= parameters::kEnvfAdaption) {
            m.kind = uses ? kModEnvFollow : kModLfo;
        } else {
            m.kind = kModLfo;
        }
    }

    /// The bytes of every record a plain-float row writes.
    std::vector<unsigned char> records() const
    {
        std::vector<unsigned char> out;
        const auto add = [&](const void* p, std::size_t size) {
            const auto* b = static_cast<const unsigned char*>(p);
            out.insert(out.end(), b, b + size);
        };
        const Group& g = *ins->group(0);
        add(&g.inserts.filter, sizeof g.inserts.filter);
        add(&g.intMods[0], sizeof g.intMods[0]);
        add(&ins->inserts.filter.filter, sizeof ins->inserts.filter.filter);
        return out;
    }
};

TEST_F(Fields, EveryPlainFloatRowStoresAndReadsBackOnlyWhereItsRecordUsesIt)
{
    std::int32_t checked = 0;
    for (std::int32_t id = 0; id < kParameterRows; ++id) {
        const ParameterRow& row = parameterRow(id);
        if (!row.field)
            continue;
        for (const std::int32_t group : {0, -1}) {
            if (!(group >= 0 ? row.atGroupLevel() : row.atInstrumentLevel()))
                continue;
            SCOPED_TRACE("id " + std::to_string(id) + (group >= 0 ? " group" : " instrument"));
            const float value = 0.3125f + static_cast<float>(id) * 0.5f;

            shape(row, true);
            engine.setParameter(0, id, ParameterWord::ofFloat(value), 0, group, 0);
            EXPECT_EQ(engine.getParameter(0, id, kReadRaw, 0, group, 0).word.asFloat(), value);
            ++checked;

            // The modulator follower and the pulse width have no unused shape.
            const bool hasUnusedShape = row.family == ParameterFamily::kFilter
                || (id >= parameters::kAtkCurve && id <= parameters::kEnvfAdaption);
            if (!hasUnusedShape)
                continue;
            shape(row, false);
            const std::vector<unsigned char> before = records();
            engine.setParameter(0, id, ParameterWord::ofFloat(value + 1.0f), 0, group, 0);
            EXPECT_EQ(records(), before);
            EXPECT_EQ(engine.getParameter(0, id, kReadRaw, 0, group, 0).word.asInt(), 0);
        }
    }
    // 22 filter rows at both levels, 22 send rows, 13 modulator rows.
    EXPECT_EQ(checked, 22 * 2 + 22 + 13);
}

} // namespace
} // namespace zorvik
