// The program's own skin sets and forms: what the tools make is what is
// committed, a panel's form source names its sub-forms and its own control
// classes, and every text a form shows fits inside its box.
#include "gp/ByteStream.h"
#include "tests/vgl/GoldenImage.h"
#include "tests/vgl/ProgramSkin.h"
#include "vgl/BitmapFont.h"
#include "vgl/ButtonMenu.h"
#include "vgl/Form.h"
#include "vgl/Label.h"
#include "vgl/LevelMonitor.h"
#include "vgl/List.h"
#include "vgl/SkinResources.h"
#include "vgl/SubForm.h"
#include "vgl/Switch.h"
#include "vgl/TextEdit.h"
#include "vgl/ValueEdit.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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

/// A text's lines (a multi-line field or caption breaks at new lines).
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/// The application's own control classes draw no text of the form's: plain
/// controls stand in for them (lists and sub-form hosts keep their records).
void standInApplicationControls(const std::vector<std::string>& folders)
{
    vgl::clearControlRegistry();
    vgl::registerLibraryControls();
    vgl::clearFormRegistry();
    std::set<std::string> classes;
    for (const std::string& folder : folders)
        for (const auto& entry : fs::directory_iterator(fs::path(ZORVIK_SOURCE_DIR) / "resources" / folder)) {
            if (entry.path().extension() != ".form")
                continue;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                // "<class> <id> <subclass or -> ...", or "app:<class> <id> ...".
                std::istringstream words(line);
                std::string kind, id, subclass;
                words >> kind >> id >> subclass;
                if (kind.rfind("app:", 0) == 0)
                    classes.insert(kind.substr(4));
                else if (!subclass.empty() && subclass != "-"
                    && std::isalpha(static_cast<unsigned char>(subclass[0])) && !id.empty()
                    && std::isdigit(static_cast<unsigned char>(id[0])))
                    classes.insert(subclass);
            }
        }
    for (const std::string& name : classes)
        if (name.size() > 4 && name.compare(name.size() - 4, 4, "List") == 0)
            vgl::registerControlClass(name.c_str(), [] { return static_cast<vgl::Control*>(new vgl::List); });
        else if (name.find("SubFormControl") != std::string::npos)
            vgl::registerControlClass(
                name.c_str(), [] { return static_cast<vgl::Control*>(new vgl::SubForm); });
        else
            vgl::registerControlClass(name.c_str(), [] { return new vgl::Control; });
}

TEST(ProgramForms, EveryTextOfEveryFormFitsInsideItsBox)
{
    // Every caption, switch, menu button and field of every form of the
    // program's skin sets draws its text inside its box less the insets: a
    // font taller or a line wider than that is cut, or runs into the next
    // control. Fields the program fills are tried with the widest texts it
    // writes into them.
    struct Set {
        const char* folder;
        int id;
    };
    const Set sets[] = {{"skin1", 1}, {"skin1000", 1000}, {"skin1100", 1100}, {"skin10000", 10000}};
    struct Widest {
        int set, form, control;
        std::vector<std::string> texts;
    };
    const std::vector<Widest> widest{
        // The source panel: memory, channel, the sampler form's sample facts.
        {1, 3, 13, {"500.00 kB", "999.99 MB", "4999 B", "n/a"}},
        {1, 23, 1, {"sample rate 192000\nbits 32\nChannels 2"}},
        // The mapping panel's octave label.
        {1, 4, 74, {"+7", "-3"}},
        // The browser's info panel: a sample's length, rate and format.
        {1, 26, 2, {"no info available", "9999:59.99"}},
        {1, 26, 4, {"192000 Hz"}},
        {1, 26, 6, {"16 Channels, 32 bits", "1 Channel, 24 bits"}},
    };

    std::vector<std::string> folders;
    for (const Set& set : sets)
        folders.push_back(set.folder);
    standInApplicationControls(folders);

    int checked = 0;
    for (const Set& set : sets) {
        vgltest::ProgramSkin skin;
        ASSERT_TRUE(skin.open(set.id, set.id)) << set.folder;
        for (const auto& entry :
            fs::directory_iterator(fs::path(ZORVIK_SOURCE_DIR) / "resources" / set.folder)) {
            if (entry.path().extension() != ".form")
                continue;
            const int formId = std::stoi(entry.path().stem().string().substr(4));
            vgl::Form form;
            form.setSkinResources(&skin);
            ASSERT_TRUE(form.load(formId)) << entry.path().filename();
            form.loadBackground();
            for (vgl::Control* c : form.controls()) {
                const vgl::Style* style = nullptr;
                std::vector<std::string> texts;
                bool multiLine = false;
                if (const auto* menu = dynamic_cast<const vgl::ButtonMenu*>(c)) {
                    style = &menu->style();
                    texts.push_back(menu->style().text());
                    if (menu->showSelection())
                        for (int i = 0; i < menu->menu().count(); ++i)
                            texts.push_back(menu->menu().item(i).buttonText);
                } else if (const auto* sw = dynamic_cast<const vgl::Switch*>(c)) {
                    style = &sw->style();
                    texts.push_back(sw->style().text());
                } else if (const auto* v = dynamic_cast<const vgl::ValueEdit*>(c)) {
                    style = &v->style();
                    texts.push_back(v->text());
                } else if (const auto* t = dynamic_cast<const vgl::TextEdit*>(c)) {
                    style = &t->style;
                    texts.push_back(t->text());
                    multiLine = true;
                } else if (const auto* l = dynamic_cast<const vgl::Label*>(c)) {
                    style = &l->style();
                    texts.push_back(l->text());
                    multiLine = true;
                }
                for (const Widest& w : widest)
                    if (w.set == set.id && w.form == formId && w.control == c->id())
                        texts.insert(texts.end(), w.texts.begin(), w.texts.end());
                if (!style || !style->font())
                    continue;
                const uia::Rect& box = c->bounds();
                const int width = box.width() - style->leftInset - style->rightInset;
                const int height = box.height() - style->topInset - style->bottomInset;
                const vgl::BitmapFont& font = *style->font();
                for (const std::string& text : texts) {
                    const std::vector<std::string> lines = multiLine ? linesOf(text) : std::vector{text};
                    if (text.empty())
                        continue;
                    SCOPED_TRACE(std::string(set.folder) + " form " + std::to_string(formId) + " control "
                        + std::to_string(c->id()) + " \"" + text + "\"");
                    EXPECT_LE(font.height() * static_cast<int>(lines.size()), height);
                    for (const std::string& line : lines)
                        EXPECT_LE(font.textWidth(line.c_str(), static_cast<int>(line.size())), width) << line;
                    ++checked;
                }
            }
            form.clear();
        }
        skin.close();
    }
    vgl::clearControlRegistry();
    EXPECT_GE(checked, 300);
}

TEST(ProgramForms, TheBrowserListShowsEverySizeAndPresetNameWhole)
{
    // The browser's file list (form 25, list 17) with the browser's columns:
    // every size text the list writes fits the size column, and a name of
    // up to 20 characters (a SoundFont preset's) fits the name column beside
    // its icon, without the "~" of a cut text.
    standInApplicationControls({"skin1"});
    vgltest::ProgramSkin skin;
    ASSERT_TRUE(skin.open(1, 1));
    vgl::Form form;
    form.setSkinResources(&skin);
    ASSERT_TRUE(form.load(25));
    form.loadBackground();
    auto* list = dynamic_cast<vgl::List*>(form.control(17));
    ASSERT_NE(list, nullptr);
    const vgl::BitmapFont* font = list->rowStyle.font();
    ASSERT_NE(font, nullptr);
    const int insets = list->rowStyle.leftInset + list->rowStyle.rightInset;
    const int nameRoom = 113 - list->iconsWidth() - insets, sizeRoom = 52 - insets;
    for (const char* size : {"999.99 GB", "999.99 MB", "512.00 kB", "281.29 kB", "10240", "???"})
        EXPECT_LE(font->textWidth(size, -1), sizeRoom) << size;
    for (const char* name : {"Yamaha Grand Piano", "190 - P200 Piano C", "Standard Drum Kit 2"})
        EXPECT_LE(font->textWidth(name, -1), nameRoom) << name;
    form.clear();
    skin.close();
    vgl::clearControlRegistry();
}

} // namespace
} // namespace zorvik
