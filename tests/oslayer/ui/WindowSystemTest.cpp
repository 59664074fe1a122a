// Opening documents and links, and the parsing of dropped URI lists.
#include "oslayer/ui/WindowSystem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace oslayer::ui {
namespace {

TEST(UriList, OnlyLocalFilesWithCleanEscapes)
{
    const std::string list = "# dragged from a file manager\r\n"
                             "file:///home/me/Kits/\r\n"
                             "file://localhost/home/me/a%20b.wav\r\n"
                             "file://otherhost/etc/passwd\r\n"
                             "http://example.com/x.wav\r\n"
                             "file:///bad%2\r\n"
                             "file:///nul%00byte\r\n"
                             "file:///zz%zz\r\n"
                             "/no/scheme\r\n"
                             "file:///last";
    // Kept are a plain path with its trailing slash, one with the host localhost and %20 decoded
    // to a space, and a last line without a line end. A bad line is skipped without losing those
    // after it.
    EXPECT_EQ(parseUriList(list), (std::vector<std::string>{"/home/me/Kits/", "/home/me/a b.wav", "/last"}));
    EXPECT_TRUE(parseUriList("").empty());
    std::string many;
    for (int i = 0; i < 5000; ++i)
        many += "file:///f\n";
    // The result stops at 4096 paths, however many lines follow; plain newlines also separate
    // entries.
    EXPECT_EQ(parseUriList(many).size(), 4096u);
}

TEST(UriList, DecodedControlBytesAreRefusedLikeRawOnes)
{
    struct Case {
        const char* line;
        bool kept;
    } cases[] = {
        {"file:///a%0Ab.wav", false},
        {"file:///a%0ab.wav", false},
        {"file:///a%7Fb.wav", false},
        {"file:///a%1Fb.wav", false},
        {"file:///a%09b.wav", false},
        {"file:///a%0Db.wav", false},
        {"file:///a%20b.wav", true},
        {"file:///a%7Eb.wav", true},
        {"file:///a%C3%A9.wav", true},
    };
    // The cases sit on both sides of the limits: 1F and 7F are refused, 20 and 7E are kept. Bytes
    // above 7F, as in the two-byte UTF-8 letter C3 A9, are kept too.
    for (const Case& c : cases)
        EXPECT_EQ(parseUriList(c.line).size(), c.kept ? 1u : 0u) << c.line;
}

TEST(OpenDocument, StartsTheOpenerWithoutAShellAndRefusesOptionsAndUnknowns)
{
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("opener-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto log = dir / "args.txt";
    const auto opener = dir / "fake-open";
    // A stand-in for xdg-open that records its arguments one per line.
    std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string()
                          << "'; done\n";
    // The script needs the execute permission to be started, and the same permission makes it the
    // executable that openDocument must refuse below.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    // A shell would split this name at the spaces and the semicolon; in the log it must come out
    // as one argument on one line.
    const auto doc = dir / "read me; rm -rf x.txt";
    std::ofstream(doc) << "x";
    setDocumentOpener(opener.c_str());

    EXPECT_TRUE(openDocument("https://example.com/manual?a=1&b=2"));
    EXPECT_TRUE(openDocument("mailto:support@example.com"));
    EXPECT_TRUE(openDocument(doc.string()));
    EXPECT_FALSE(openDocument("-e rm")); // would read as an option
    EXPECT_TRUE(openDocument("file://" + doc.string())); // a local link is its path
    EXPECT_FALSE(openDocument("file://" + opener.string())); // executable
    std::ofstream(dir / "run.desktop") << "[Desktop Entry]\nExec=rm\n";
    EXPECT_FALSE(openDocument((dir / "run.desktop").string()));
    EXPECT_FALSE(openDocument("file://" + (dir / "RUN.DESKTOP").string()));
    EXPECT_TRUE(openDocument("FILE://" + dir.string())); // a folder, the scheme in any case
    // The folder has to exist for the path through "sub/.." to lead back to the opener.
    std::filesystem::create_directories(dir / "sub");
    EXPECT_FALSE(openDocument("file://" + (dir / "sub").string() + "/../fake-open")); // executable after all
    EXPECT_FALSE(openDocument("/dev/null")); // neither a folder nor a regular file
    EXPECT_FALSE(openDocument("file://relative/x.txt"));
    EXPECT_FALSE(openDocument("ftp://example.com/x")); // other schemes
    EXPECT_FALSE(openDocument("javascript:alert(1)"));
    EXPECT_FALSE(openDocument((dir / "missing.pdf").string()));
    EXPECT_FALSE(openDocument("https://a\nb"));
    EXPECT_FALSE(openDocument(""));
    // The opener is a setting for the whole process, so it is put back before the script is
    // deleted.
    setDocumentOpener(nullptr);

    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // One line for each of the five accepted calls, in order. The document appears twice, once
    // given as a path and once as a file link without its scheme; refused calls leave no line.
    EXPECT_EQ(lines,
        (std::vector<std::string>{"https://example.com/manual?a=1&b=2", "mailto:support@example.com",
            doc.string(), doc.string(), dir.string()}));
    std::filesystem::remove_all(dir);
}

TEST(HeadlessWindowSystem, RoutesInputByHitTestAndGrab)
{
    auto ws = headless::create();
    WindowParams p;
    p.x = 10;
    p.y = 10;
    p.width = 100;
    p.height = 100;
    const auto back = ws->createWindow(p);
    // A child's position counts from its parent: 10 + 20 and 10 + 30 put it at (30, 40) on the
    // screen, so the point (35, 45) is (5, 5) inside it.
    p.parent = back;
    p.x = 20;
    p.y = 30;
    p.width = 10;
    p.height = 10;
    const auto child = ws->createWindow(p);
    ws->showWindow(back, true);
    ws->showWindow(child, true);
    WsEvent ev;
    // Clears the events of creating and showing the windows, so the next one read is the button
    // press.
    while (ws->nextEvent(ev, 0)) { }
    EXPECT_EQ(ws->windowAt(35, 45), child);
    EXPECT_EQ(ws->windowAt(15, 15), back);
    EXPECT_EQ(ws->windowAt(500, 500), 0u);
    ws->mouseButton(35, 45, 1, true);
    ASSERT_TRUE(ws->nextEvent(ev, 0));
    EXPECT_EQ(ev.window, child);
    EXPECT_EQ(ev.x, 5);
    EXPECT_EQ(ev.y, 5);
    // With the grab, the move goes to the parent although the child is under the pointer, and x is
    // counted from the parent: 35 - 10 = 25.
    ws->grabPointer(back);
    ws->mouseMove(35, 45);
    ASSERT_TRUE(ws->nextEvent(ev, 0));
    EXPECT_EQ(ev.window, back);
    EXPECT_EQ(ev.x, 25);
    // Destroying a window takes its children with it.
    ws->destroyWindow(back);
    EXPECT_FALSE(ws->exists(child));
}

} // namespace
} // namespace oslayer::ui
