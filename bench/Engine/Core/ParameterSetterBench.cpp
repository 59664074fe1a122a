// One parameter setter call over an instrument of 4096 edit-selected groups,
// beside the plain walk that writes one float into each group (the floor of
// any setter that visits every group). Figures: milliseconds per call.
// The single-group calls (one edit-selected group, nanoseconds per call)
// stand beside a plain store of one float into that group: the difference is
// what the id lookup, the group walk and the rebuild cost on top.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/SamplerEngine.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace zorvik;

namespace {

struct Big {
    std::unique_ptr<SamplerEngine> engine;
    Instrument* ins = nullptr;

    Big()
    {
        if (!engineHeapExists())
            createEngineHeap();
        engine = std::make_unique<SamplerEngine>();
        ins = engine->multi().createSlot(0, 44100.0f, 120.0f, nullptr, 0);
        while (ins->groupCount() < Instrument::kMaxGroups)
            ins->addGroup(-1, 44100.0f, 120.0f);
        for (std::int32_t i = 0; i < ins->groupCount(); ++i) {
            Group* g = ins->group(i);
            g->inserts.filter.type = 3;
            InternalModulatorSlot& m = g->intMods[2];
            m.kind = kModLfo;
            m.routing.clear();
            m.routing.entries[0] = {kTargetPitch, -1, 0.5f};
            bool changed = false;
            g->updateModulator(2, changed);
        }
    }
};

Big& big()
{
    static Big b;
    return b;
}

void setterCall(benchmark::State& state, std::int32_t id, std::int32_t modSlot)
{
    Big& b = big();
    float v = 0.25f;
    for (auto _ : state) {
        b.engine->setParameter(0, id, ParameterWord::ofFloat(v), modSlot, 17, 0);
        v = v < 0.5f ? v + 0.01f : 0.25f;
    }
    state.SetLabel("4096 selected groups");
}

void BM_SetterVolume(benchmark::State& state)
{
    setterCall(state, 116, 0);
}
void BM_SetterCutoff(benchmark::State& state)
{
    setterCall(state, 2, 0);
}
void BM_SetterLfoPulseWidth(benchmark::State& state)
{
    setterCall(state, 154, 2);
}

/// Reference: one float written into every group, nothing else.
void BM_ReferenceWalkOneFloat(benchmark::State& state)
{
    Big& b = big();
    float v = 0.25f;
    for (auto _ : state) {
        for (std::int32_t i = 0; i < b.ins->groupCount(); ++i)
            if (Group* g = b.ins->group(i); g->selectedForEdit)
                g->volume = v;
        benchmark::ClobberMemory();
        v = v < 0.5f ? v + 0.01f : 0.25f;
    }
    state.SetLabel("4096 groups");
}

struct Single {
    std::unique_ptr<SamplerEngine> engine;
    Group* group = nullptr;

    Single()
    {
        if (!engineHeapExists())
            createEngineHeap();
        engine = std::make_unique<SamplerEngine>();
        Instrument* ins = engine->multi().createSlot(0, 44100.0f, 120.0f, nullptr, 0);
        ins->addGroup(-1, 44100.0f, 120.0f);
        group = ins->group(0);
        group->inserts.filter.type = 3;
    }
};

Single& single()
{
    static Single s;
    return s;
}

void singleCall(benchmark::State& state, std::int32_t id, std::int32_t groupIndex)
{
    Single& s = single();
    float v = 0.25f;
    for (auto _ : state) {
        s.engine->setParameter(0, id, ParameterWord::ofFloat(v), 0, groupIndex, 0);
        v = v < 0.5f ? v + 0.01f : 0.25f;
    }
    state.SetLabel(groupIndex < 0 ? "instrument" : "1 selected group");
}

void BM_SetterOneGroupVolume(benchmark::State& state)
{
    singleCall(state, 116, 0);
}
void BM_SetterOneGroupCutoff(benchmark::State& state)
{
    singleCall(state, 2, 0);
}
void BM_SetterOneGroupSendLevel(benchmark::State& state)
{
    singleCall(state, 109, 0);
}
void BM_SetterInstrumentVolume(benchmark::State& state)
{
    singleCall(state, 116, -1);
}

/// Reference: one float stored into the group, nothing else.
void BM_ReferencePlainStore(benchmark::State& state)
{
    Single& s = single();
    float v = 0.25f;
    for (auto _ : state) {
        s.group->volume = v;
        benchmark::ClobberMemory();
        v = v < 0.5f ? v + 0.01f : 0.25f;
    }
    state.SetLabel("1 group");
}

} // namespace

BENCHMARK(BM_ReferencePlainStore);
BENCHMARK(BM_SetterOneGroupVolume);
BENCHMARK(BM_SetterOneGroupCutoff);
BENCHMARK(BM_SetterOneGroupSendLevel);
BENCHMARK(BM_SetterInstrumentVolume);
BENCHMARK(BM_ReferenceWalkOneFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetterVolume)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetterCutoff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetterLfoPulseWidth)->Unit(benchmark::kMillisecond);
