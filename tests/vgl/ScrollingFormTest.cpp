// Form 1101, the demo of the scrolling controls: the committed resource is
// what the form compiler makes of its source, and the form, filled as its
// owner would fill it, paints as its golden image.
#include "GoldenImage.h"
#include "ProgramSkin.h"
#include "vgl/FormHost.h"
#include "vgl/LevelMonitor.h"
#include "vgl/List.h"
#include "vgl/TextEdit.h"
#include "vgl/TreeView.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

namespace fs = std::filesystem;

// Clearing before registering makes the set of control classes the same for every test, whatever
// an earlier test in the process left registered.
class ScrollingFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
    }
    void TearDown() override { vgl::clearControlRegistry(); }
};

TEST_F(ScrollingFormTest, TheCompilerRemakesTheCommittedForm)
{
    const fs::path committed = fs::path(ZORVIK_SOURCE_DIR) / "resources" / "skin1000";
    const fs::path out = fs::temp_directory_path() / "zorvik_form1101_check.frm";
    const std::string compile
        = std::string(ZORVIK_FORMC) + " " + (committed / "form1101.form").string() + " " + out.string();
    // An assertion, because after a failed compile the output may be absent or left from an
    // earlier run, and comparing it would mean nothing.
    ASSERT_EQ(std::system(compile.c_str()), 0);
    // A mismatch does not end the test here, so the temporary file is still removed below.
    EXPECT_EQ(vgltest::fileBytes(out), vgltest::fileBytes(committed / "form1101.frm"));
    fs::remove(out);
}

TEST_F(ScrollingFormTest, Form1101PaintsAsItsGoldenImage)
{
    vgltest::ProgramSkin skin;
    ASSERT_TRUE(skin.open(1000, 1000));
    vgl::FormWindow window;
    window.setSkin(&skin);
    // The form is allocated with new and never deleted here; with this flag the window takes care
    // of that.
    window.setOwnsForms(true);
    auto* form = new vgl::Form;
    window.appendFormResource(form, 1101, true);
    auto* list = dynamic_cast<vgl::List*>(form->control(10));
    auto* tree = dynamic_cast<vgl::TreeView*>(form->control(11));
    auto* line = dynamic_cast<vgl::TextEdit*>(form->control(12));
    auto* notes = dynamic_cast<vgl::TextEdit*>(form->control(13));
    // dynamic_cast gives null both for a missing control and for one of another class, so this one
    // check covers both before the pointers are used.
    ASSERT_TRUE(list != nullptr && tree != nullptr && line != nullptr && notes != nullptr);

    list->columnWidth[0] = 110;
    list->columnWidth[1] = 40;
    list->columnWidth[2] = 60;
    list->columnTitle[0] = "Name";
    list->columnTitle[1] = "Key";
    list->columnTitle[2] = "Length";
    const char* names[] = {"Grand Piano", "Upright Bass", "Nylon Guitar", "Choir Aah", "Marimba",
        "Brass Section", "Glass Harmonica", "Tape Loop", "Kalimba", "Celesta", "Hammond Organ", "Timpani",
        "Vibraphone", "Accordion Musette"};
    const char* keys[] = {"C3", "E1", "G2", "A3", "C4", "F2", "B4", "D3", "A4", "C5", "C2", "G1", "F3", "D4"};
    for (int i = 0; i < 14; ++i) {
        const int r = list->addRow();
        list->setCell(r, 0, names[i], nullptr);
        list->setCell(r, 1, keys[i], nullptr);
        // The product is taken modulo 23 before 1 is added: row 4 gives 28 % 23 + 1, shown as "6.0
        // s". The lengths are thus unsorted but the same on every run.
        list->setCell(r, 2, (std::to_string(1 + i * 7 % 23) + ".0 s").c_str(), nullptr);
        list->row(r)->iconFrame1 = i % 4;
    }
    list->selectRow(2, true, false, false);
    list->selectRow(3, true, false, false);
    list->row(5)->marked = true;

    vgl::TreeNode* root = &tree->root;
    vgl::TreeNode* pianos = tree->addNode(root, "Keys", nullptr, true);
    tree->addNode(root, "Strings", nullptr, true);
    vgl::TreeNode* drums = tree->addNode(root, "Drums", nullptr, true);
    for (const char* n : {"Upright", "Grand", "Electric"})
        tree->addNode(pianos, n, nullptr, true);
    tree->addNode(drums, "Kits", nullptr, true);
    for (vgl::TreeNode* n : {pianos, drums}) {
        n->iconFrame = 0;
        n->openIconFrame = 1;
    }
    pianos->expanded = true;
    // Children keep the order in which they were added, so index 1 is "Grand". Its parent is
    // expanded above, otherwise the selected row would not show.
    pianos->children[1]->selected = true;
    tree->selectedColour = 0xC02F80EDu;

    notes->setMultiLine(true);
    notes->setText("Velocity layers recorded at three distances; the release samples follow the key up and "
                   "fade with the damper.\nLoop points checked by ear.");
    line->beginEditAt({line->bounds().left + 2, line->bounds().top + 2});
    // These fields are set after beginEditAt so that they override whatever the click position
    // chose. The image then shows no selection and a visible caret at index 5, independent of hit
    // testing and blinking.
    line->selectionAnchor = line->selectionEnd = -1;
    line->caret = 5;
    line->caretVisible = true;

    // Several fields above were written directly, without a setter that could mark anything for
    // redrawing, so the whole form is invalidated before the single repaint.
    form->invalidateAll();
    ASSERT_TRUE(window.repaint(window.picture(), false));
    const uia::Picture& p = window.picture();
    ASSERT_EQ(p.width(), 460);
    ASSERT_EQ(p.height(), 260);
    vgltest::expectGolden(p, "form1101");
}

} // namespace
