// The program's skin set 1000 and form 1001: every form loads with registered
// classes and resolvable pictures and fonts, the generated files are what the
// tools make, and the painted form equals its golden image.
//
// ZORVIK_UPDATE_GOLDENS=1 rewrites the golden images; a failing comparison
// writes a diff image (differing pixels in red) beside the test's working folder.
#include "GoldenImage.h"
#include "ProgramSkin.h"
#include "vgl/BitmapFont.h"
#include "vgl/Control.h"
#include "vgl/FormHost.h"
#include "vgl/Label.h"
#include "vgl/LevelMonitor.h"
#include "vgl/Scope.h"
#include "vgl/Selector.h"
#include "vgl/SkinResources.h"
#include "vgl/Switch.h"
#include "vgl/ValueEdit.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using vgltest::ProgramSkin;

using vgltest::fileBytes;

// The control registry is shared by the whole process, so the fixture empties it before
// registering the library's own classes and empties it again afterwards. A class left behind by
// another test can therefore not make a form load here.
class SkinSetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
    }
    void TearDown() override { vgl::clearControlRegistry(); }
};

/// The forms of each set of the program.
struct SetForms {
    // Opens the skin and is the base of its resource ids: set 1000 has pictures 1001 to 1011 and
    // fonts 1001 and 1002.
    std::uint32_t set;
    // A form left out of this list is not covered by the load test.
    std::vector<int> forms;
};
const SetForms kSets[] = {{1000, {1001, 1101, 1201}}};

} // namespace

// Goes from set to form to control. An ASSERT ends the test where going on would use something
// that failed to load, while an EXPECT lets one run report several broken controls.
TEST_F(SkinSetTest, EveryFormLoadsAndEveryPictureAndFontResolves)
{
    for (const SetForms& s : kSets) {
        // A fresh skin for each set keeps one set's resources from satisfying another's ids. It is
        // declared outside the form loop, so it outlives the forms that point at it.
        ProgramSkin skin;
        ASSERT_TRUE(skin.open(s.set, s.set)) << "set " << s.set;
        for (int id : s.forms) {
            vgl::Form form;
            // The skin has to be attached before the load, because load() gets just a number and
            // finds the record through it.
            form.setSkinResources(&skin);
            ASSERT_TRUE(form.load(id)) << "form " << id;
            // An empty form would pass the loop below without a single check.
            EXPECT_FALSE(form.controls().empty()) << "form " << id;
            for (const vgl::Control* c : form.controls()) {
                // The class name is proved by making a second, throwaway control from it; the
                // unique_ptr deletes that one at once.
                EXPECT_NE(std::unique_ptr<vgl::Control>(vgl::createControl(c->className())), nullptr)
                    << "form " << id << " class \"" << c->className() << "\"";
                // Stays null unless one of the three casts below matches, and so tells whether
                // there is a style to check.
                const vgl::Style* style = nullptr;
                if (const auto* l = dynamic_cast<const vgl::Label*>(c))
                    style = &l->style();
                if (const auto* w = dynamic_cast<const vgl::Switch*>(c))
                    style = &w->style();
                if (const auto* v = dynamic_cast<const vgl::ValueEdit*>(c))
                    style = &v->style();
                if (const auto* sel = dynamic_cast<const vgl::Selector*>(c)) {
                    // A selector's main picture is required outright, unlike its background, where
                    // id 0 stands for no picture and a null pointer is then accepted.
                    EXPECT_NE(sel->picture(), nullptr) << "form " << id << " control " << c->id();
                    if (sel->background().pictureId() != 0) {
                        EXPECT_NE(sel->background().picture(), nullptr)
                            << "form " << id << " control " << c->id();
                    }
                }
                if (style == nullptr)
                    continue;
                if (style->pictureId() != 0) {
                    EXPECT_NE(style->picture(), nullptr) << "form " << id << " control " << c->id();
                }
                if (style->fontId() != 0) {
                    // An ASSERT, because the next two lines use the font and a null pointer would
                    // crash the run.
                    ASSERT_NE(style->font(), nullptr) << "form " << id << " control " << c->id();
                    EXPECT_GT(style->font()->height(), 0);
                    EXPECT_FALSE(style->font()->glyphs()->noMarkerRow());
                }
            }
            form.clear();
        }
        // Every picture and font of the maps exists.
        for (std::uint32_t id = s.set + 1; id <= s.set + 11; ++id) {
            // The get() is paired with the release() below, so the check itself keeps no hold on
            // the picture.
            EXPECT_NE(skin.pictureLoader()->get(id, false), nullptr) << "picture " << id;
            skin.pictureLoader()->release(id);
        }
        for (std::uint32_t id : {s.set + 1, s.set + 2}) {
            EXPECT_NE(skin.fontLoader()->get(id, false), nullptr) << "font " << id;
            skin.fontLoader()->release(id);
        }
    }
}

// Runs the generator and the form compiler into a scratch folder and compares the result with the
// committed files, then runs the generator again at scale 2 and compares sizes. After a deliberate
// change to a tool or a form source, the committed files must be regenerated too.
TEST_F(SkinSetTest, TheToolsRemakeTheCommittedFilesByteForByte)
{
    const fs::path committed = fs::path(ZORVIK_SOURCE_DIR) / "resources" / "skin1000";
    // The process id keeps test runs going on at the same time out of each other's folder.
    const fs::path out = fs::temp_directory_path() / ("zorvik_skin1000_" + std::to_string(::getpid()));
    fs::create_directories(out);
    const std::string generate = std::string(ZORVIK_SKINGEN) + " " + out.string();
    // A nonzero exit status stops the test before half-written output is compared.
    ASSERT_EQ(std::system(generate.c_str()), 0);
    const std::string compile = std::string(ZORVIK_FORMC) + " " + (committed / "form1001.form").string() + " "
        + (out / "form1001.frm").string();
    ASSERT_EQ(std::system(compile.c_str()), 0);
    const std::string compileDemo = std::string(ZORVIK_FORMC) + " " + (committed / "form1201.form").string()
        + " " + (out / "form1201.frm").string();
    ASSERT_EQ(std::system(compileDemo.c_str()), 0);
    int files = 0;
    // Walks the generated files, so a committed file that the tools did not make goes unnoticed
    // here; the count after the loop covers that side.
    for (const auto& entry : fs::directory_iterator(out)) {
        const fs::path name = entry.path().filename();
        EXPECT_EQ(fileBytes(entry.path()), fileBytes(committed / name)) << name;
        ++files;
    }
    // Two of the 19 are the compiled forms, the other 17 come from the generator. Adding a
    // generated file means raising this number.
    EXPECT_EQ(files, 19);
    fs::remove_all(out);

    // At 200% every picture is twice as large and the fonts are twice as tall.
    fs::create_directories(out);
    ASSERT_EQ(std::system((generate + " 2").c_str()), 0);
    // Reads width and height from the 18-byte TGA header, where they are little-endian at offsets
    // 12 and 14: the bytes 0x90 and 0x01 give 0x90 | 1 << 8 = 400. A file shorter than the header
    // gives 0 x 0 instead of a read past its end.
    const auto size = [](const fs::path& tga) {
        const auto b = fileBytes(tga);
        return b.size() < 18 ? std::pair{0, 0} : std::pair{b[12] | b[13] << 8, b[14] | b[15] << 8};
    };
    for (int id : {1001, 1002, 1005, 1007, 1010}) {
        const std::string name = "picture_" + std::to_string(id) + ".tga";
        const auto one = size(committed / name), two = size(out / name);
        EXPECT_EQ(two.first, 2 * one.first) << name;
        EXPECT_EQ(two.second, 2 * one.second) << name;
    }
    // One row is taken off both heights before doubling, as that row does not scale, and one more
    // row of rounding is allowed. With a committed height of 11 the scaled picture needs at least
    // 2 * 10 - 1 + 1 = 20 rows.
    EXPECT_GE(
        size(out / "picture_1009.tga").second - 1, 2 * (size(committed / "picture_1009.tga").second - 1) - 1);
    fs::remove_all(out);
}

TEST_F(SkinSetTest, Form1001PaintsAsItsGoldenImage)
{
    ProgramSkin skin;
    ASSERT_TRUE(skin.open(1000, 1000));
    vgl::FormWindow window;
    // Comes before the form is appended, since 1001 is looked up in this skin.
    window.setSkin(&skin);
    // Hands the form made by new below to the window; the test does not delete it.
    window.setOwnsForms(true);
    window.appendFormResource(new vgl::Form, 1001, true);
    ASSERT_TRUE(window.repaint(window.picture(), false));
    const uia::Picture& p = window.picture();
    // Checked ahead of the golden image so that a wrong size is reported as such.
    ASSERT_EQ(p.width(), 400);
    ASSERT_EQ(p.height(), 205);
    vgltest::expectGolden(p, "form1001");
}

TEST_F(SkinSetTest, Form1201PaintsAsItsGoldenImage)
{
    ProgramSkin skin;
    ASSERT_TRUE(skin.open(1000, 1000));
    vgl::FormWindow window;
    window.setSkin(&skin);
    window.setOwnsForms(true);
    // The pointer is kept to reach the controls; the window remains the owner.
    auto* form = new vgl::Form;
    window.appendFormResource(form, 1201, true);
    // Values the panels would set: a turned knob, raised faders, one curve per plot.
    auto* knob = dynamic_cast<vgl::Selector*>(form->control(10));
    auto* level = dynamic_cast<vgl::Selector*>(form->control(11));
    auto* latency = dynamic_cast<vgl::Selector*>(form->control(12));
    auto* line = dynamic_cast<vgl::Scope*>(form->control(30));
    auto* bars = dynamic_cast<vgl::Scope*>(form->control(31));
    auto* note = dynamic_cast<vgl::ValueEdit*>(form->control(21));
    // A cast gives null for a missing id as well as for a control of another class, so this one
    // check covers both before the pointers are used.
    ASSERT_TRUE(knob && level && latency && line && bars && note);
    note->setValue(60.0f);
    knob->setValue(0.7f);
    level->setValue(0.6f);
    latency->setValue(120.0f);
    // setData() is given a bare pointer without a length, so the number of points has to suit the
    // plots of form 1201.
    std::vector<std::int32_t> curve(83);
    // The cast cuts towards zero, so the curve runs from 4 to 30 around 17: x = 10 gives 14 *
    // sin(1.5) = 13.96, cut to 13, and thus 30.
    for (int x = 0; x < 83; ++x)
        curve[static_cast<std::size_t>(x)] = 17 + static_cast<int>(14.0 * std::sin(x * 0.15));
    line->setData(curve.data());
    // Puts a value outside the curve's range into the data for the bars; the sine had given 14 at
    // this point.
    curve[40] = -1;
    bars->setData(curve.data());
    ASSERT_TRUE(window.repaint(window.picture(), false));
    const uia::Picture& p = window.picture();
    ASSERT_EQ(p.width(), 400);
    ASSERT_EQ(p.height(), 200);
    vgltest::expectGolden(p, "form1201");
}
