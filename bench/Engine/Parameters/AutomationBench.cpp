// The automation passes of the audio thread. Each benchmark has its reference
// beside it: the glide pass against the same glide arithmetic over a plain
// array, one controller dispatched over 16 x 4096 idle tables against a
// plain loop that reads the same flags, and the hand-over of host values at
// the start of a block against plain arrays of the same values and marks.
#include "Engine/Parameters/AutomationTable.h"
#include "Engine/Parameters/HostAutomationInbox.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <vector>

namespace zorvik {
namespace {

class SinkHost final : public AutomationHost {
public:
    void applyAutomation(AutomationFamily, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
        float value) noexcept override
    {
        sum += value;
    }
    std::int32_t instrumentMidiChannel(std::int32_t) const noexcept override { return 0; }
    std::int32_t groupMidiChannel(std::int32_t, std::int32_t) const noexcept override { return 0; }
    void sendMidiOut(std::uint8_t, std::uint8_t, std::uint8_t) noexcept override { }
    void sendHostAutomation(std::int32_t, float) noexcept override { }
    float sampleRate() const noexcept override { return 44100.0f; }
    float sum = 0.0f;
};

// Targets of several families, with curves of every kind the table uses.
constexpr std::int32_t kTargets[] = {2, 18, 20, 31, 32, 42, 63, 116, 117, 118, 123, 131, 139, 152, 153, 158};

// A group table with `objects` host-automation objects kept moving: every
// block one value arrives for each and the pass glides them all.
void BM_AutomationBlockPass(benchmark::State& state)
{
    SinkHost host;
    AutomationTable table;
    const auto objects = static_cast<std::int32_t>(state.range(0));
    for (std::int32_t i = 0; i < objects; ++i) {
        AutomationObject* o
            = table.assign(&host, kTargets[i % 16], AutomationObject::kHostAutomation, 0, 0, i / 16);
        o->controller = i;
        o->setDelay(200.0f);
    }
    std::int32_t block = 0;
    for (auto _ : state) {
        const float v = (block & 1) ? 0.9f : 0.1f;
        if ((block & 15) == 0) {
            for (std::int32_t i = 0; i < objects; ++i)
                table.receiveValue(i, AutomationObject::kHostAutomation, v, true);
        }
        table.smooth();
        ++block;
    }
    benchmark::DoNotOptimize(host.sum);
    state.SetItemsProcessed(state.iterations() * objects);
}
BENCHMARK(BM_AutomationBlockPass)->Arg(16)->Arg(64)->Arg(255);

// Reference: the same glide step and a logarithmic curve over plain arrays.
void BM_AutomationBlockPassReference(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<float> control(n, 0.5f), target(n, 0.5f), out(n, 0.0f);
    const float smoothing = 0.3f;
    std::int32_t block = 0;
    for (auto _ : state) {
        if ((block & 15) == 0) {
            for (auto& t : target)
                t = (block & 1) ? 0.9f : 0.1f;
        }
        for (std::size_t i = 0; i < n; ++i) {
            control[i] += (target[i] - control[i]) * smoothing;
            out[i] = static_cast<float>(std::exp(static_cast<double>(control[i]) * 6.9 + 3.0));
        }
        benchmark::DoNotOptimize(out.data());
        ++block;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_AutomationBlockPassReference)->Arg(16)->Arg(64)->Arg(255);

// 16 instruments of 4096 groups: every group table holds a host object but no
// MIDI object, so a MIDI controller leaves each table at its first test.
struct IdleTables {
    IdleTables()
    {
        tables.reserve(16 * 4096);
        for (int i = 0; i < 16 * 4096; ++i) {
            tables.push_back(std::make_unique<AutomationTable>());
            tables.back()->assign(&host, 116, AutomationObject::kHostAutomation, i / 4096, i % 4096, 0);
        }
    }
    SinkHost host;
    std::vector<std::unique_ptr<AutomationTable>> tables;
};

IdleTables& idleTables()
{
    static IdleTables t;
    return t;
}

void BM_ControllerOverIdleTables(benchmark::State& state)
{
    IdleTables& t = idleTables();
    for (auto _ : state) {
        for (auto& table : t.tables)
            table->receiveValue(7, AutomationObject::kMidiController, 0.5f, true);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.tables.size()));
}
BENCHMARK(BM_ControllerOverIdleTables);

// Reference: a plain loop that reads the same flag of every table.
void BM_ControllerOverIdleTablesReference(benchmark::State& state)
{
    IdleTables& t = idleTables();
    for (auto _ : state) {
        int any = 0;
        for (auto& table : t.tables)
            any += table->hasMidiObjects() ? 1 : 0;
        benchmark::DoNotOptimize(any);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.tables.size()));
}
BENCHMARK(BM_ControllerOverIdleTablesReference);

// The host's values taken at the start of one block: none waiting (arg 0) or
// one value for each of 15 host slots, posted for all instruments.
void BM_HostValueHandOver(benchmark::State& state)
{
    HostAutomationInbox inbox;
    const auto values = static_cast<std::int32_t>(state.range(0));
    float sum = 0.0f;
    for (auto _ : state) {
        for (std::int32_t k = 0; k < values; ++k)
            inbox.post(k, 0.5f, -1);
        inbox.take([&](std::int32_t, float v, std::uint16_t) -> std::uint16_t {
            sum += v;
            return 0;
        });
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * std::max<std::int64_t>(values, 1));
}
BENCHMARK(BM_HostValueHandOver)->Arg(0)->Arg(15);

// Reference: the same marks and values in plain arrays, set and read back.
void BM_HostValueHandOverReference(benchmark::State& state)
{
    std::uint64_t dirty[HostAutomationInbox::kHostSlots / 64] = {};
    float slotValues[HostAutomationInbox::kHostSlots] = {};
    std::uint16_t targets[HostAutomationInbox::kHostSlots] = {};
    const auto values = static_cast<std::int32_t>(state.range(0));
    float sum = 0.0f;
    for (auto _ : state) {
        for (std::int32_t k = 0; k < values; ++k) {
            slotValues[k] = 0.5f;
            targets[k] = 0xFFFF;
            dirty[k / 64] |= std::uint64_t{1} << (k % 64);
        }
        benchmark::ClobberMemory();
        for (std::size_t w = 0; w < std::size(dirty); ++w) {
            for (std::uint64_t bits = dirty[w]; bits != 0; bits &= bits - 1) {
                const std::size_t k = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
                if (targets[k] != 0)
                    sum += slotValues[k];
                targets[k] = 0;
            }
            dirty[w] = 0;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * std::max<std::int64_t>(values, 1));
}
BENCHMARK(BM_HostValueHandOverReference)->Arg(0)->Arg(15);

} // namespace
} // namespace zorvik
