// The value controls' hot paths, each beside a reference of the same size in
// the same run:
// - a Scope of 83 x 34 painted as a line and as middle bars with a line,
//   beside one opaque fill of the same area;
// - a ValueEdit text formatted by our own reader of the format ("%+.1f ct"),
//   beside snprintf of the same conversion;
// - an open 20-item PopupMenu painted, beside one opaque fill of its open rectangle;
// - a relative drag step of a Selector (a move event through its doEvent).
#include "uia/Picture.h"
#include "vgl/Form.h"
#include "vgl/PopupMenu.h"
#include "vgl/Scope.h"
#include "vgl/Selector.h"
#include "vgl/ValueEdit.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct ScopeFixture {
    vgl::Form form;
    vgl::Scope* scope = new vgl::Scope;
    uia::Picture target;
    explicit ScopeFixture(std::uint32_t mode)
    {
        form.loadBackground();
        scope->setId(1);
        scope->setBounds({0, 0, 83, 34});
        scope->background().setMode(1);
        scope->background().setColour(0xFF000000u);
        form.addControl(scope);
        std::vector<std::int32_t> curve(83);
        for (int x = 0; x < 83; ++x)
            curve[static_cast<std::size_t>(x)] = 17 + static_cast<int>(15.0 * std::sin(x * 0.2));
        scope->setData(curve.data());
        scope->setMode(mode);
        target.resize(100, 40, true);
    }
};

void BM_ScopeLine(benchmark::State& state)
{
    ScopeFixture f(vgl::Scope::Line);
    for (auto _ : state) {
        f.scope->paint(f.target);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScopeLine);

void BM_ScopeMiddleBarsAndLine(benchmark::State& state)
{
    ScopeFixture f(vgl::Scope::MiddleBarsAndLine);
    for (auto _ : state) {
        f.scope->paint(f.target);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScopeMiddleBarsAndLine);

/// The reference: one fill of a w x h area of a picture (args: w, h, ARGB).
void BM_ReferenceFill(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto colour = static_cast<std::uint32_t>(state.range(2));
    uia::Picture target;
    target.resize(w + 20, h + 20, true);
    for (auto _ : state) {
        target.fillRect(10, 10, w, h, colour);
        benchmark::ClobberMemory();
    }
}
// The scope's area, opaque; the open rectangle of the 20-item menu below (no
// font: 59 x 249) in the menu background of the application, translucent.
BENCHMARK(BM_ReferenceFill)->Args({83, 34, 0xFF000000})->Args({59, 249, 0xE0DEDFC8});

void BM_FormatNumber(benchmark::State& state)
{
    double v = -200.0;
    for (auto _ : state) {
        std::string s = vgl::formatNumber("%+.1f ct", v);
        benchmark::DoNotOptimize(s);
        v = v > 200.0 ? -200.0 : v + 0.7;
    }
}
BENCHMARK(BM_FormatNumber);

void BM_ReferenceSnprintf(benchmark::State& state)
{
    double v = -200.0;
    char buffer[256];
    for (auto _ : state) {
        std::snprintf(buffer, sizeof buffer, "%+.1f ct", v);
        std::string s(buffer);
        benchmark::DoNotOptimize(s);
        v = v > 200.0 ? -200.0 : v + 0.7;
    }
}
BENCHMARK(BM_ReferenceSnprintf);

void BM_PopupMenuPaint20Items(benchmark::State& state)
{
    vgl::Form form;
    form.setSize({400, 400});
    form.loadBackground();
    auto* menu = new vgl::PopupMenu;
    menu->setId(1);
    form.addControl(menu);
    for (int i = 0; i < 20; ++i)
        menu->addItemWithText("Item " + std::to_string(i), nullptr, i);
    menu->setItemCheck(3, 1);
    menu->popup(10, 10, nullptr, false, false);
    uia::Picture target;
    target.resize(400, 400, true);
    state.counters["width"] = menu->openRect().width();
    state.counters["height"] = menu->openRect().height();
    for (auto _ : state) {
        menu->paint(target);
        benchmark::ClobberMemory();
    }
    vgl::PopupMenu::closeAll();
}
BENCHMARK(BM_PopupMenuPaint20Items);

void BM_SelectorDragStep(benchmark::State& state)
{
    vgl::Form form;
    form.loadBackground();
    auto* knob = new vgl::Selector;
    knob->setId(1);
    knob->setBounds({0, 0, 27, 38});
    knob->setSteps(128);
    knob->setSensitivity(0.1f);
    form.addControl(knob);
    knob->setValue(0.5f);
    uia::MouseEvent press{10, 20, 0, 1, 1};
    knob->handleEvent(uia::EvMouseButton, &press);
    int y = 20, step = -1;
    for (auto _ : state) {
        y += step;
        if (y < -100 || y > 140)
            step = -step;
        uia::MouseEvent move{10, y, 0, 0, 0};
        knob->handleEvent(uia::EvMouseMove, &move);
        form.clearUpdate();
    }
    benchmark::DoNotOptimize(knob->position());
}
BENCHMARK(BM_SelectorDragStep);

} // namespace
