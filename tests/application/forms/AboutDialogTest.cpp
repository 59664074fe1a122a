// The About dialog on its own skin set: the three lines it fills in, the
// close switch, and the painted form against its golden image
// (ZORVIK_UPDATE_GOLDENS=1 rewrites it).
#include "application/forms/AboutDialog.h"
#include "gp/ByteStream.h"
#include "resources/ProgramResources.h"
#include "tests/vgl/GoldenImage.h"
#include "tests/vgl/ProgramSkin.h"
#include "vgl/FormHost.h"
#include "vgl/Label.h"
#include "vgl/LevelMonitor.h"
#include "vgl/SkinResources.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Tests the dialog from two sides. The first test builds AboutDialog objects and reads back their
// text and result, while the second puts a plain Form with the dialog's form id into a window and
// compares the painted pixels. Both draw on the fixture's skin, which SetUp opens after the module
// handle is set and the control classes are registered. TearDown closes the skin and empties the
// registry again, so each test starts from the same state.
class About : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpSetModuleHandle(programResources());
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
        ASSERT_TRUE(skin.open(10000, 10000));
    }
    void TearDown() override
    {
        skin.close();
        vgl::clearControlRegistry();
    }
    vgltest::ProgramSkin skin; // the program's own resources, without an application object
};

TEST_F(About, TheLinesShowVersionExtensionAndProcessorPath)
{
    struct Case {
        const std::int32_t* extension;
        bool sse;
        const char* extensionLine;
        const char* processorLine;
    };
    // The parts are joined with dots and no padding, so {1, 2, 345} reads v1.2.345; a null pointer
    // gives the "- none -" line.
    const std::int32_t version[3] = {1, 2, 345};
    const Case cases[] = {
        {nullptr, true, "- none -", "SSE support enabled"},
        {version, false, "QVT extension v1.2.345", "SSE support NOT enabled"},
    };
    for (const Case& c : cases) {
        AboutDialog about("AboutZorvik", nullptr, &skin, c.extension, c.sse);
        EXPECT_EQ(about.lineText(AboutDialog::kExtensionLine), c.extensionLine);
        EXPECT_EQ(about.lineText(AboutDialog::kProcessorLine), c.processorLine);
        // A test program carries no version record.
        EXPECT_EQ(about.lineText(AboutDialog::kVersionLine), "?.??.???");
        EXPECT_EQ(about.lineText(18), "1.0");
        // The value decides: 100000 is not handled and leaves the result at 0, while 100001 below
        // is handled and sets it to 1.
        EXPECT_FALSE(about.handle(AboutDialog::kCloseSwitch, 100000, nullptr));
        EXPECT_EQ(about.result(), 0);
    }
    AboutDialog about("AboutZorvik", nullptr, &skin, nullptr, true);
    EXPECT_TRUE(about.handle(AboutDialog::kCloseSwitch, 100001, nullptr));
    EXPECT_EQ(about.result(), 1);
}

TEST_F(About, Form10001PaintsAsItsGoldenImage)
{
    vgl::FormWindow window;
    window.setSkin(&skin);
    // Set before the form is appended, since the test never deletes the form it creates.
    window.setOwnsForms(true);
    auto* form = new vgl::Form;
    window.appendFormResource(form, AboutDialog::kFormId, true);
    ASSERT_EQ(form->controls().size(), 10u);
    // A fixed text keeps the picture independent of the version record.
    dynamic_cast<vgl::Label*>(form->control(AboutDialog::kVersionLine))->setText("0.1.0.0");
    ASSERT_TRUE(window.repaint(window.picture(), false));
    const uia::Picture& p = window.picture();
    ASSERT_EQ(p.width(), 320);
    ASSERT_EQ(p.height(), 176);
    // Row by row: pixel (5, 2) of the 320 wide picture lands at 2 * 320 + 5 = 645.
    std::vector<std::uint32_t> painted(static_cast<std::size_t>(p.width() * p.height()));
    for (int y = 0; y < p.height(); ++y)
        for (int x = 0; x < p.width(); ++x)
            painted[static_cast<std::size_t>(y * p.width() + x)] = p.pixel(x, y) | 0xFF000000u;
    const fs::path golden
        = fs::path(ZORVIK_SOURCE_DIR) / "tests" / "application" / "forms" / "golden" / "form10001.png";
    // Only the variable's presence counts, so even a value of 0 rewrites the image. The skip ends
    // the test before the comparison.
    if (std::getenv("ZORVIK_UPDATE_GOLDENS")) {
        fs::create_directories(golden.parent_path());
        ASSERT_TRUE(vgltest::writePng(golden, p.width(), p.height(), painted));
        GTEST_SKIP() << "golden image rewritten: " << golden;
    }
    int w = 0, h = 0;
    std::vector<std::uint32_t> expected;
    ASSERT_TRUE(vgltest::readPng(golden, w, h, expected)) << golden;
    // Both sizes must match before the loop below uses one index for both images.
    ASSERT_EQ(w, p.width());
    ASSERT_EQ(h, p.height());
    int differing = 0;
    // Alpha is forced to opaque on both sides, so only colour differences count, with no
    // tolerance.
    for (std::size_t i = 0; i < painted.size(); ++i)
        differing += (painted[i] | 0xFF000000u) != (expected[i] | 0xFF000000u);
    EXPECT_EQ(differing, 0);
}

} // namespace
} // namespace zorvik
