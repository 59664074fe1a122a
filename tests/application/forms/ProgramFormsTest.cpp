// The program's own skin sets and forms: what the tools make is what is
// committed, and a panel's form source names its sub-forms and its own
// control classes.
#include "gp/ByteStream.h"
#include "tests/vgl/GoldenImage.h"
#include "vgl/Form.h"
#include "vgl/LevelMonitor.h"
#include "vgl/SkinResources.h"
#include "vgl/SubForm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace zorvik {
namespace {

namespace fs = std::filesystem;

TEST(ProgramForms, TheToolsRemakeTheProgramsSkinSets)
{
    struct Set {
        const char* folder;
        int set;
    };
    const Set sets[] = {{"skin1", 1}, {"skin1100", 1100}, {"skin10000", 10000}};
    for (const Set& s : sets) {
        const fs::path committed = fs::path(ZORVIK_SOURCE_DIR) / "resources" / s.folder;
        const fs::path out = fs::temp_directory_path()
            / ("zorvik_" + std::string(s.folder) + "_" + std::to_string(::getpid()));
        fs::create_directories(out);
        const std::string generate = std::string(ZORVIK_SKINGEN) + " " + out.string()
            + " 1 /usr/share/fonts/truetype/dejavu " + std::to_string(s.set);
        ASSERT_EQ(std::system(generate.c_str()), 0) << s.folder;
        // Every form source of the set is compiled; the tools must make every
        // other committed file, byte for byte, and nothing else.
        int sources = 0, committedFiles = 0;
        for (const auto& entry : fs::directory_iterator(committed)) {
            ++committedFiles;
            if (entry.path().extension() != ".form")
                continue;
            ++sources;
            const std::string compile = std::string(ZORVIK_FORMC) + " " + entry.path().string() + " "
                + (out / entry.path().stem()).string() + ".frm";
            ASSERT_EQ(std::system(compile.c_str()), 0) << entry.path().filename();
        }
        int files = 0;
        for (const auto& entry : fs::directory_iterator(out)) {
            EXPECT_EQ(
                vgltest::fileBytes(entry.path()), vgltest::fileBytes(committed / entry.path().filename()))
                << entry.path().filename();
            ++files;
        }
        EXPECT_EQ(files + sources, committedFiles) << s.folder; // the .form sources are not made
        fs::remove_all(out);
    }
}

TEST(ProgramForms, ASubFormNamesItsClassAndFormAndAnApplicationControlKeepsItsClass)
{
    const fs::path dir = fs::temp_directory_path() / ("zorvik_formc_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "panel.form") << "form 200 100\n"
                                         "background colour 0xFF1E2227\n"
                                         "SubForm 5 - 0 0 200 50 formclass=SourceForm frm=3\n"
                                         "app:SampleEditor 6 editor 0 50 200 100 layer=2\n";
    ASSERT_EQ(std::system((std::string(ZORVIK_FORMC) + " " + (dir / "panel.form").string() + " "
                  + (dir / "panel.frm").string())
                              .c_str()),
        0);
    // An application class of the kind a panel registers.
    vgl::clearControlRegistry();
    vgl::registerLibraryControls();
    vgl::registerControlClass("SampleEditor", [] { return new vgl::Control; });
    const auto bytes = vgltest::fileBytes(dir / "panel.frm");
    vgl::SkinResources skin;
    skin.addResource("FRM", 900, bytes.data(), bytes.size());
    vgl::Form form;
    form.setSkinResources(&skin);
    ASSERT_TRUE(form.load(900));
    auto* sub = dynamic_cast<vgl::SubForm*>(form.control(5));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->formResourceId(), 3u);
    const vgl::Control* editor = form.control(6);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->className(), "SampleEditor");
    EXPECT_EQ(editor->bounds().top, 50);
    form.clear();
    vgl::clearControlRegistry();
    // A bad line names its problem.
    std::ofstream(dir / "bad.form") << "form 10 10\napp: 1 - 0 0 1 1\n";
    EXPECT_NE(std::system((std::string(ZORVIK_FORMC) + " " + (dir / "bad.form").string() + " "
                  + (dir / "bad.frm").string() + " 2>/dev/null")
                              .c_str()),
        0);
    fs::remove_all(dir);
}

} // namespace
} // namespace zorvik
