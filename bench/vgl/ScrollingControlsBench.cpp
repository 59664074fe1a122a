// The scrolling controls at size: sorting 10,000 and 100,000 list rows by a
// column (reference: std::stable_sort of the bare texts with the same order),
// painting a 10,000-row list (reference: an opaque fill of the same area), and
// a 10,000-line text edit scrolled by the wheel, typed into and repainted
// (same reference).
#include "uia/Picture.h"
#include "vgl/Form.h"
#include "vgl/LevelMonitor.h"
#include "vgl/List.h"
#include "vgl/ProgramSkin.h"
#include "vgl/TextEdit.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// The fixed seed gives the same texts on every call, so the list and the reference sort equal
// input. For 10,000 rows the numbers come from 2501 values, so about four rows share a text and
// ties are common. The + 1 keeps the divisor above zero when n is below 4.
std::vector<std::string> rowTexts(int n)
{
    std::mt19937 random(7);
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        texts.push_back("Sample " + std::to_string(random() % static_cast<unsigned>(n / 4 + 1)) + ".wav");
    return texts;
}

// The registry is cleared first because an earlier benchmark may have filled it. The skin is
// declared before the form, so it is destroyed after it and the form's pointer to it stays valid
// throughout.
struct Fixture {
    vgltest::ProgramSkin skin;
    vgl::Form form;
    uia::Picture picture;
    Fixture()
    {
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
        skin.open(1000, 1000);
        form.setSkinResources(&skin);
        form.setSize({640, 480});
        form.loadBackground();
        picture.resize(640, 480, true);
    }
};

// Column 0 gets the shuffled texts and column 1 the row's number at insertion. The list is handed
// to the form, and the returned pointer is for use while the fixture lives.
vgl::List* addList(Fixture& f, int rows)
{
    auto* list = new vgl::List;
    list->setId(1);
    list->setBounds({0, 0, 400, 300});
    list->rowStyle.setFontId(1001);
    list->headerStyle.setFontId(1001);
    list->columnWidth[0] = 200;
    list->columnWidth[1] = 150;
    f.form.addControl(list);
    const auto texts = rowTexts(rows);
    for (int i = 0; i < rows; ++i) {
        const int r = list->addRow();
        list->row(r)->text[0] = texts[static_cast<std::size_t>(i)];
        list->row(r)->text[1] = std::to_string(i);
    }
    return list;
}

void BM_ListSort(benchmark::State& state)
{
    Fixture f;
    vgl::List* list = addList(f, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Negating the direction makes each pass sort the other way, so the list is not already in
        // the wanted order. This needs a stored direction other than zero.
        list->columnSortDirection[0] = -list->columnSortDirection[0];
        list->sortByColumn(0);
        benchmark::DoNotOptimize(list->row(0));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListSort)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ListSortReference(benchmark::State& state)
{
    const auto texts = rowTexts(static_cast<int>(state.range(0)));
    // Sorts pointers, so no string is moved or copied; texts must stay unchanged and outlive them.
    std::vector<const std::string*> rows;
    for (const auto& t : texts)
        rows.push_back(&t);
    int direction = 1;
    for (auto _ : state) {
        direction = -direction;
        std::stable_sort(rows.begin(), rows.end(), [direction](const std::string* a, const std::string* b) {
            // The descending order tests r > 0 instead of inverting r < 0. Equal texts then
            // compare false both ways, as stable_sort requires, and ties keep their order.
            const int r = a->compare(*b);
            return direction > 0 ? r < 0 : r > 0;
        });
        benchmark::DoNotOptimize(rows.front());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListSortReference)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ListPaint10000(benchmark::State& state)
{
    Fixture f;
    vgl::List* list = addList(f, 10000);
    // The layout is done before the timed loop, so the paint figure does not include a first
    // layout.
    list->layout();
    // Negative offsets move the content up; 5000 line heights put the view in the middle of the
    // 10,000 rows, away from both ends.
    list->scrollTo(0, -5000 * list->lineHeight());
    for (auto _ : state) {
        list->paint(f.picture);
        benchmark::DoNotOptimize(f.picture.pixels());
    }
}
BENCHMARK(BM_ListPaint10000)->Unit(benchmark::kMicrosecond);

void BM_OpaqueFillReference(benchmark::State& state)
{
    uia::Picture picture;
    picture.resize(640, 480, true);
    for (auto _ : state) {
        // Fills 400 x 300, the same area as the bounds of the list and the text edit.
        picture.fillRect(0, 0, 400, 300, 0xFFD0D0E0u);
        benchmark::DoNotOptimize(picture.pixels());
    }
}
BENCHMARK(BM_OpaqueFillReference)->Unit(benchmark::kMicrosecond);

void BM_TextEdit10000LinesScrollTypePaint(benchmark::State& state)
{
    Fixture f;
    auto* edit = new vgl::TextEdit;
    edit->setId(2);
    edit->style.setFontId(1001);
    edit->setBounds({0, 0, 400, 300});
    edit->setMultiLine(true);
    std::string text;
    for (int i = 0; i < 10000; ++i)
        text += "Line " + std::to_string(i) + " of the sample notes, long enough to matter\n";
    edit->setText(text.c_str());
    f.form.addControl(edit);
    edit->beginEditAt({10, 10});
    // Set after beginEditAt, so this position and not the clicked one is where typing starts. The
    // middle leaves about half of the text behind each insertion.
    edit->caret = static_cast<int>(text.size() / 2);
    edit->selectionAnchor = edit->selectionEnd = -1;
    int delta = -120;
    for (auto _ : state) {
        // One pass covers the wheel event, the typed character, the key press and the paint, so
        // the reported time is their sum and not the cost of a single step.
        uia::MouseEvent wheel{10, 10, 0, delta, 0};
        edit->handleEvent(uia::EvMouseWheel, &wheel);
        uia::CharEvent c{'x'};
        edit->handleEvent(uia::EvChar, &c);
        uia::KeyEvent back{5, -1, true};
        edit->handleEvent(uia::EvKeyDown, &back);
        edit->paint(f.picture);
        benchmark::DoNotOptimize(f.picture.pixels());
        // Reversing the wheel makes the view swing back and forth; a constant direction would soon
        // reach the end of the text and have nothing left to scroll.
        delta = -delta;
    }
}
BENCHMARK(BM_TextEdit10000LinesScrollTypePaint)->Unit(benchmark::kMicrosecond);

} // namespace
