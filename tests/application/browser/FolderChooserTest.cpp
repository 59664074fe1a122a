// The folder chooser: where it opens, what it gives back, and a cancel.
#include "application/browser/FolderChooser.h"
#include "application/forms/Dialogs.h"
#include "oslayer/ui/Dialog.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

namespace hl = oslayer::ui::headless;

TEST(FolderChooser, OpensAtTheStartAndGivesTheChosenFolder)
{
    hl::resetDialogs();
    struct Case {
        const char* start;
        const char* opensAt;
    };
    const Case cases[] = {
        {"/data/Samples/", "/data/Samples"}, // the trailing '/' is dropped
        {"/data/Samples/kick.wav", "/data/Samples"}, {"/", "/"}, {"", "/"}, // no start: the root
    };
    for (const Case& c : cases) {
        FolderChooser chooser;
        chooser.setTitle("Select library folder");
        chooser.setStart(FilePath(c.start));
        EXPECT_EQ(chooser.startText(), c.opensAt) << c.start;
        hl::pushFolderAnswer(std::string("/srv/library"));
        ASSERT_TRUE(chooser.run(2, nullptr)) << c.start;
        EXPECT_EQ(chooser.result().nativePath(), "/srv/library/") << c.start;
        const std::vector<oslayer::ui::FolderChooserRequest> asked = hl::takeFolderRequests();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].title, "Select library folder");
        EXPECT_EQ(asked[0].initialSelection, c.opensAt) << c.start;
    }

    // A cancel keeps the previous result; reset clears only the title.
    FolderChooser chooser;
    chooser.setStart(FilePath("/a/"));
    hl::pushFolderAnswer(std::string("/b"));
    ASSERT_TRUE(chooser.run(2, nullptr));
    hl::pushFolderAnswer(std::nullopt);
    EXPECT_FALSE(chooser.run(2, nullptr));
    EXPECT_EQ(chooser.result().nativePath(), "/b/");
    chooser.setTitle("t");
    chooser.reset();
    EXPECT_EQ(chooser.title(), "");
    EXPECT_EQ(chooser.startText(), "/a");
    chooser.setTitle(nullptr);
    EXPECT_EQ(chooser.title(), "");

    // As the program's dialog: the chosen folder comes back as the text.
    FolderChooser::registerDialog();
    DialogRequest request;
    request.text = "Select library folder";
    hl::pushFolderAnswer(std::string("/srv/lib"));
    EXPECT_EQ(runDialog(dialog::kFolderChooser, request, -1), 0);
    EXPECT_EQ(request.text, "/srv/lib/");
    EXPECT_EQ(hl::takeFolderRequests().back().title, "Select library folder");
    hl::pushFolderAnswer(std::nullopt);
    EXPECT_EQ(runDialog(dialog::kFolderChooser, request, -1), 1);
    clearDialogRegistry();
    hl::resetDialogs();
}

} // namespace
} // namespace zorvik
