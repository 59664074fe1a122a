// The X11 backend under a real X server (Xvfb, started by tools/run-tests.sh).
// Input comes from XTest on a second connection, results are read back with
// XGetGeometry and XGetImage, the clipboard with xclip.
#include "UiaTestSupport.h"
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/Clipboard.h"
#include "oslayer/ui/CursorImage.h"
#include "oslayer/ui/Dialog.h"
#include "support/RequireTool.h"
#include "uia/DragDrop.h"
#include "uia/DrawContext.h"
#include "uia/Picture.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves it to the program to declare this. It is passed to the spawned programs, which so
// see the DISPLAY that SetUp() sets.
extern char** environ;

namespace uia {
namespace {

using test::Recorder;

// Reads a pixel straight from the image's bytes. Rows lie `bytes_per_line` apart, which may be
// more than width times four. This holds only for images with 32 bits per pixel in the machine's
// own byte order. Callers mask off the top byte, which carries no colour.
std::uint32_t pixelOf(XImage* image, int x, int y)
{
    return *reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line + x * 4);
}

// Sets up the library as the headless fixture does, but on a real display and with two
// connections. `ws` is the one under test; `peer` acts as another client that sends input and
// reads windows back. Xlib buffers requests, so input sent on `peer` needs an XFlush() or XSync()
// before a test waits for its effect. Events come back from the server with a delay, which is why
// tests wait with pumpUntil() and do not pump just once.
class X11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // tools/run-tests.sh starts Xvfb and names it in ZORVIK_TEST_DISPLAY,
        // so that no other test finds a display.
        const char* display = std::getenv("ZORVIK_TEST_DISPLAY");
        // An empty value counts as unset, here and for DISPLAY below.
        if (!display || !*display)
            display = std::getenv("DISPLAY");
        if (!display || !*display) {
            ZORVIK_REQUIRE_TOOL("no X display (tools/run-tests.sh starts Xvfb when it is installed)");
        }
        ::setenv("DISPLAY", display, 1); // for xclip
        // A server started just before may not accept connections yet.
        for (int attempt = 0; attempt < 20 && !ws; ++attempt) {
            // Twenty tries with 100 ms after each failure give the server about two seconds.
            ws = oslayer::ui::openX11WindowSystem(display);
            if (!ws)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ws) {
            ZORVIK_REQUIRE_TOOL("cannot open the X display " << display);
        }
        peer = XOpenDisplay(display);
        ASSERT_NE(peer, nullptr);
        int a = 0, b = 0, c = 0, d = 0;
        // The call demands the four out-parameters, but only its yes or no is kept, for the tests
        // that need synthetic input.
        hasXTest = XTestQueryExtension(peer, &a, &b, &c, &d);
        oslayer::ui::setWindowSystem(ws.get());
        ASSERT_TRUE(uiaInit(kUiaVersionWord, 0x00060031u));
        app = std::make_unique<test::TestApplication>();
        app->start();
        controller = new test::TestController;
        controller->setTickSource(std::make_unique<ManualTickSource>());
        ASSERT_TRUE(app->setController(controller));
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown() even when SetUp() ended early. Without a window system none
        // of the later steps ran, so there is nothing to undo.
        if (!ws)
            return;
        app->stop();
        app.reset();
        uiaExit();
        oslayer::ui::setWindowSystem(nullptr);
        // The connection closes last, after the application and the library have stopped and the
        // global pointer no longer refers to it.
        ws.reset();
        if (peer)
            XCloseDisplay(peer);
    }
    /// Pumps events until `done` holds or two seconds pass.
    template <typename Done> bool pumpUntil(Done done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            controller->pumpEvents(20);
            // Tested right after a pump, so events already waiting are handled before the first
            // look. False as the final result means that the time ran out.
            if (done())
                return true;
        }
        return false;
    }
    bool openWindow(UIObject& w, Rect r, std::uint32_t flags = 0x01 | 0x04)
    {
        WindowDescription d;
        d.flags = flags | WindowDescription::HasPosition;
        d.rect = r;
        d.setTitle("Zorvik test");
        auto* p = new NativeWindow(w);
        if (!p->create(d)) {
            delete p;
            return false;
        }
        w.show(true);
        // Mapping a window is asynchronous in X, so success is reported only once `ws` sees it as
        // visible. A click sent earlier could land on whatever lies beneath.
        return pumpUntil([&] { return ws->isVisible(w.nativeHandle()); });
    }
    ::Window xid(const UIObject& w) const { return oslayer::ui::x11WindowOf(*ws, w.nativeHandle()); }
    // Takes root window coordinates, so callers must add the window's own position. The -1 stands
    // for the screen the pointer is on. The motion goes first so that press and release happen at
    // the target, and the flush sends all three requests at once.
    void click(int x, int y, unsigned button)
    {
        XTestFakeMotionEvent(peer, -1, x, y, 0);
        XTestFakeButtonEvent(peer, button, True, 0);
        XTestFakeButtonEvent(peer, button, False, 0);
        XFlush(peer);
    }

    std::unique_ptr<oslayer::ui::WindowSystem> ws;
    Display* peer = nullptr;
    bool hasXTest = false;
    std::unique_ptr<test::TestApplication> app;
    test::TestController* controller = nullptr;
};

TEST_F(X11Test, ClientSizeOfAFixedWindow)
{
    Recorder w;
    ASSERT_TRUE(openWindow(w, Rect{0, 0, 400, 300}));
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // The server's own figures are compared first and the library's afterwards, so a size that is
    // right on one side only is noticed.
    ASSERT_TRUE(XGetGeometry(peer, xid(w), &root, &x, &y, &width, &height, &border, &depth));
    EXPECT_EQ(width, 400u);
    EXPECT_EQ(height, 300u);
    Size s;
    w.getSize(s, true);
    EXPECT_EQ(s.width, 400);
    EXPECT_EQ(s.height, 300);
}

TEST_F(X11Test, RightClickRaisesThenReportsAndTheWheelGivesNotches)
{
    if (!hasXTest)
        ZORVIK_REQUIRE_TOOL("the X server has no XTest");
    Recorder w;
    ASSERT_TRUE(openWindow(w, Rect{50, 50, 250, 200}));
    std::vector<int> order;
    std::vector<MouseEvent> buttons, wheel;
    // Raises and button events share one list to show which came first, while the mouse data is
    // sorted by kind. False lets the normal handling go on.
    w.onEvent = [&](int code, void* data) {
        if (code == EvRaised || code == EvMouseButton)
            order.push_back(code);
        if (code == EvMouseButton)
            buttons.push_back(*static_cast<MouseEvent*>(data));
        if (code == EvMouseWheel)
            wheel.push_back(*static_cast<MouseEvent*>(data));
        return false;
    };
    // X numbers the right button 3, and it must arrive as 2. The window starts at (50, 50), so the
    // root point (100, 100) becomes (50, 50) in the client area.
    click(100, 100, 3);
    ASSERT_TRUE(pumpUntil([&] { return buttons.size() >= 2; }));
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], EvRaised);
    EXPECT_EQ(order[1], EvMouseButton);
    EXPECT_EQ(buttons[0].button, 2);
    EXPECT_EQ(buttons[0].action, 1);
    EXPECT_EQ(buttons[0].x, 50);
    EXPECT_EQ(buttons[0].y, 50);
    // X reports the wheel as buttons, 4 for up and 5 for down. Each click is one notch and must
    // arrive as a delta of 120 or -120.
    click(100, 100, 4);
    click(100, 100, 5);
    ASSERT_TRUE(pumpUntil([&] { return wheel.size() >= 2; }));
    EXPECT_EQ(wheel[0].delta(), 120);
    EXPECT_EQ(wheel[1].delta(), -120);
}

TEST_F(X11Test, KeysArriveWithTheirScanPositions)
{
    if (!hasXTest)
        ZORVIK_REQUIRE_TOOL("the X server has no XTest");
    Recorder w;
    ASSERT_TRUE(openWindow(w, Rect{50, 50, 250, 200}));
    // Key events go to the window with the focus, and nothing else in this test gives it to `w`.
    // XSync() returns only after the server has dealt with the request.
    XSetInputFocus(peer, xid(w), RevertToParent, CurrentTime);
    XSync(peer, False);
    // XTest wants keycodes, which depend on the server's keyboard map, so they are looked up from
    // the key symbols.
    const KeyCode a = XKeysymToKeycode(peer, XK_a);
    const KeyCode home = XKeysymToKeycode(peer, XK_Home);
    for (KeyCode k : {a, home}) {
        XTestFakeKeyEvent(peer, k, True, 0);
        XTestFakeKeyEvent(peer, k, False, 0);
    }
    XFlush(peer);
    ASSERT_TRUE(pumpUntil([&] { return w.keys.size() >= 2; }));
    EXPECT_EQ(w.keys[0].keyCode, 65);
    EXPECT_EQ(w.keys[0].positionKey, 65);
    EXPECT_TRUE(w.keys[0].firstPress);
    EXPECT_EQ(w.keys[1].keyCode, 22); // Home on the navigation block: no keypad flag
    EXPECT_EQ(w.keys[1].positionKey, 22);
}

TEST_F(X11Test, PaintCopiesThePictureToTheWindow)
{
    Picture picture;
    ASSERT_TRUE(picture.resize(200, 100, false));
    // The salt changes only bits 16 to 23, and adding 99 modulo 256 always gives another value
    // there, so every pixel differs between the two pictures. At (10, 20) that byte is 70 with
    // salt 0 and 169 with salt 99.
    const auto pattern = [](int x, int y, int salt) {
        return 0xFF000000u
            | static_cast<std::uint32_t>(
                ((x * 7 + salt) & 0xFF) << 16 | ((y * 5) & 0xFF) << 8 | ((x ^ y) & 0xFF));
    };
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            picture.pixel(x, y) = pattern(x, y, 0);
    Recorder w;
    int paints = 0;
    w.onEvent = [&](int code, void* data) {
        if (code != EvPaint)
            return false;
        static_cast<DrawContext*>(data)->drawPicture(picture);
        ++paints;
        return true;
    };
    ASSERT_TRUE(openWindow(w, Rect{0, 0, 200, 100}));
    ASSERT_TRUE(pumpUntil([&] { return paints > 0; }));
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            picture.pixel(x, y) = pattern(x, y, 99);
    // Without this reset the count from the first paint would satisfy the wait below at once.
    paints = 0;
    w.invalidateRect(Rect{10, 20, 110, 70});
    ASSERT_TRUE(pumpUntil([&] { return paints > 0; }));
    XSync(peer, False);
    // The server refuses to read a window that is not viewable or an area that is off the screen.
    // openWindow() and the position (0, 0) take care of both.
    XImage* image = XGetImage(peer, xid(w), 0, 0, 200, 100, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    int wrong = 0;
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 200; ++x) {
            const bool inside = x >= 10 && x < 110 && y >= 20 && y < 70;
            const std::uint32_t expect = pattern(x, y, inside ? 99 : 0) & 0xFFFFFF;
            // Mismatches are counted, so a bad copy gives one failure with its extent and not one
            // for each pixel.
            if ((pixelOf(image, x, y) & 0xFFFFFF) != expect)
                ++wrong;
        }
    }
    // This is the call that the XDestroyImage macro stands for. It frees the pixel data together
    // with the structure.
    image->f.destroy_image(image);
    EXPECT_EQ(wrong, 0);
}

/// Runs a program and pumps the window system until it ends; its output goes to `outPath`.
int runPumping(test::TestController* controller, std::vector<std::string> args, const std::string& outPath)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 is standard output. O_TRUNC empties the file, so bytes from an earlier round
    // cannot be taken for this one's.
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers lead into the strings of `args`, which must stay unchanged until the program
    // has been spawned. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        return -1;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The child is polled because it may ask this very process for the clipboard, and a blocking
    // wait would leave that request unanswered. waitpid() gives 0 while the child runs. After ten
    // seconds the child is killed and then waited for, so that no zombie stays behind.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        controller->pumpEvents(10);
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
    }
    // A program ended by a signal has no exit status and counts as -1, so 0 means that it finished
    // by itself and reported success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(X11Test, ZoneClipboardBytesAreReadBackByXclip)
{
    if (std::system("command -v xclip >/dev/null 2>&1") != 0)
        ZORVIK_REQUIRE_TOOL("xclip is not installed");
    const auto format = oslayer::ui::registerClipboardFormat("__Marvok_clp_zone_");
    const std::string out = ::testing::TempDir() + "uia-clip.bin";
    for (std::size_t size : {std::size_t{1000}, std::size_t{3} << 20}) { // the large one goes by INCR
        SCOPED_TRACE(size);
        std::vector<unsigned char> bytes(size);
        // The first term repeats every 256 bytes, and the second changes from one such block to
        // the next, so a lost or swapped chunk shows up. Index 0 gives 0, while index 256 gives 0
        // ^ 1 = 1.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<unsigned char>((i * 131) ^ (i >> 8));
        {
            // The scope ends this session object before xclip runs. X keeps no copy of a
            // selection, so this process has to hand over the bytes itself while runPumping()
            // pumps.
            oslayer::ui::ClipboardSession cb;
            ASSERT_TRUE(cb.open());
            cb.empty();
            ASSERT_TRUE(cb.set(format, bytes));
        }
        ASSERT_EQ(runPumping(controller,
                      {"xclip", "-o", "-selection", "clipboard", "-t", "__Marvok_clp_zone_"}, out),
            0);
        std::ifstream in(out, std::ios::binary);
        std::vector<unsigned char> back(
            (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(back == bytes) << "read back " << back.size() << " bytes";
        // Our own read of what we own.
        oslayer::ui::ClipboardSession cb;
        ASSERT_TRUE(cb.open());
        EXPECT_EQ(cb.get(format), bytes);
    }
}

TEST_F(X11Test, ClipboardOfAnotherProgramIsRead)
{
    if (std::system("command -v xclip >/dev/null 2>&1") != 0)
        ZORVIK_REQUIRE_TOOL("xclip is not installed");
    const auto format = oslayer::ui::registerClipboardFormat("__Marvok_clp_zone_");
    const std::string file = ::testing::TempDir() + "uia-clip-in.bin";
    // One size is tiny and the other is 2 MiB, or 2,097,152 bytes, so short and long transfers are
    // both read.
    for (std::size_t size : {std::size_t{77}, std::size_t{2} << 20}) {
        SCOPED_TRACE(size);
        std::vector<char> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 7 + 3);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before xclip opens it.
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        // xclip serves one request in the background, then leaves.
        const std::string cmd
            = "xclip -i -loops 1 -selection clipboard -t __Marvok_clp_zone_ " + file + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // xclip goes on in the background after the command returns, and the pause gives it time
        // to settle as the owner of the clipboard.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        oslayer::ui::ClipboardSession cb;
        ASSERT_TRUE(cb.open());
        // Nothing pumps events here, so get() has to obtain the other program's answer by itself,
        // for the large size too.
        const auto got = cb.get(format);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }
}

} // namespace
} // namespace uia

namespace uia {
namespace {

/// Takes file drops and keeps the paths in order.
class FileDropTarget : public Window {
public:
    bool doEvent(int code, void* data) override
    {
        // The window names itself as the target for a drag of whatever type; the type is looked at
        // only when the drop comes.
        if (code == EvDragOver) {
            static_cast<DragInfo*>(data)->target = this;
            return true;
        }
        if (code == EvDrop) {
            auto* info = static_cast<DragInfo*>(data);
            // `data` is read as a FileList only when the type says so. A drop of another type is
            // still answered with true but adds no paths.
            if (info->type == kFileListDragType) {
                const auto* list = static_cast<FileList*>(info->data);
                for (std::size_t i = 0; i < list->size(); ++i)
                    files.push_back(list->at(i));
            }
            return true;
        }
        // Other events are answered with false here and do not reach Window::doEvent().
        return false;
    }
    std::vector<FilePath> files;
};

TEST_F(X11Test, FilesDroppedFromAnotherProgramArriveAsAFileList)
{
    if (!hasXTest)
        ZORVIK_REQUIRE_TOOL("the X server has no XTest");
    // Debian's own interpreter carries python3-gi (a python3 earlier on PATH may not).
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // Tries the real import, since an interpreter alone is not enough. Only an exit status of 0
    // means that GTK 3 can be used.
    if (std::system((python
            + " -c 'import gi; gi.require_version(\"Gtk\", \"3.0\"); from gi.repository import Gtk' "
              ">/dev/null 2>&1")
                        .c_str())
        != 0)
        ZORVIK_REQUIRE_TOOL("python3-gi with GTK 3 is not installed");
    // The process number keeps test runs that share a temporary directory apart.
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("uia-xdnd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "Drum Kits");
    std::ofstream(dir / "snare 1.wav") << "x";

    DragTypes::allocate();
    FileDropTarget target;
    ASSERT_TRUE(openWindow(target, Rect{50, 50, 350, 250}));
    target.acceptDrops(kFileListDragType);

    // The source window sits at (700, 100); it prints "ready" once mapped.
    const std::string out = ::testing::TempDir() + "uia-drag-source.txt";
    const std::string script = std::string(ZORVIK_SOURCE_DIR) + "/tests/uia/data/drag_source.py";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The directory goes in with a plain space and a trailing slash, the file with its space
    // written as %20. The checks at the end expect real paths with plain spaces for both.
    std::vector<std::string> args = {python, script, "700", "100",
        "file://" + (dir / "Drum Kits").string() + "/", "file://" + (dir / "snare%201.wav").string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, python.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Opens the file anew on each call, because the script writes to it while the test is polling.
    // A missing or still empty file just gives false.
    const auto ready = [&] {
        std::ifstream in(out);
        std::string word;
        return static_cast<bool>(in >> word) && word == "ready";
    };
    // Each pumpUntil() gives up after two seconds, so the source has about six to come up.
    bool up = pumpUntil(ready) || pumpUntil(ready) || pumpUntil(ready);
    // A drag is a conversation between two programs by way of the server. Each move is therefore
    // followed by 40 ms of pumping, so that this side can answer before the pointer moves on.
    const auto step = [&](int x, int y) {
        XTestFakeMotionEvent(peer, -1, x, y, 0);
        XFlush(peer);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
        while (std::chrono::steady_clock::now() < until)
            controller->pumpEvents(5);
    };
    if (up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        step(775, 175);
        XTestFakeButtonEvent(peer, 1, True, 0);
        XFlush(peer);
        // The first step stays at the place of the press, and the others go 29 pixels left each,
        // with y falling by one at every second step. At i = 20 that makes 775 - 580 = 195 and 175
        // - 10 = 165. The source so sees motion with the button held down, which is what starts a
        // drag.
        for (int i = 0; i <= 20; ++i)
            step(775 - i * 29, 175 - i / 2); // across to (195, 165)
        step(200, 160);
        XTestFakeButtonEvent(peer, 1, False, 0);
        XFlush(peer);
        // The result is not looked at here, as the check of the list's size further down reports a
        // missing drop.
        pumpUntil([&] { return target.files.size() >= 2; });
    }
    // The child is waited for before the assertions, because a failing ASSERT leaves the function
    // at once and would leave the source running.
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        controller->pumpEvents(10); // the source waits for XdndFinished
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    }
    ASSERT_TRUE(up) << "the drag source did not come up";
    ASSERT_EQ(target.files.size(), 2u);
    EXPECT_EQ(target.files[0].kind(), FilePathDirectory);
    EXPECT_EQ(target.files[0].nativePath(), (dir / "Drum Kits").string() + "/");
    EXPECT_EQ(target.files[1].kind(), FilePathFile);
    EXPECT_EQ(target.files[1].nativePath(), (dir / "snare 1.wav").string());
    // The source heard XdndFinished and ended on its own.
    EXPECT_TRUE(WIFEXITED(status));
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace uia

namespace uia {
namespace {

/// The top-level window with this name, or 0.
::Window findNamed(Display* dpy, const char* name)
{
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    ::Window found = 0;
    // Looks only at direct children of the root, so a window that a window manager has put inside
    // a frame is not found. The server lists them from the bottom up, and the first match ends the
    // loop.
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            char* n = nullptr;
            // The name is allocated by Xlib and has to go back through XFree(), as does the list
            // of children below. A window without a name is passed over.
            if (XFetchName(dpy, children[i], &n) && n) {
                if (std::string(n) == name)
                    found = children[i];
                XFree(n);
            }
        }
        if (children)
            XFree(children);
    }
    return found;
}

TEST_F(X11Test, AlertBoxAnswersTheKeyboard)
{
    if (!hasXTest)
        ZORVIK_REQUIRE_TOOL("the X server has no XTest");
    struct Case {
        oslayer::ui::AlertButtons set;
        int defaultIndex;
        std::vector<KeySym> keys;
        oslayer::ui::AlertButton expected;
    };
    // Escape picks Cancel where there is one, and OK when that is the only button. Return takes
    // the default, counted from 0, so index 1 of Yes, No, Cancel is No. Tab moves from Yes to No
    // before Return confirms it.
    const Case cases[] = {
        {oslayer::ui::AlertButtons::OkCancel, 0, {XK_Escape}, oslayer::ui::AlertButton::Cancel},
        {oslayer::ui::AlertButtons::YesNoCancel, 1, {XK_Return}, oslayer::ui::AlertButton::No},
        {oslayer::ui::AlertButtons::YesNo, 0, {XK_Tab, XK_Return}, oslayer::ui::AlertButton::No},
        {oslayer::ui::AlertButtons::Ok, 0, {XK_Escape}, oslayer::ui::AlertButton::Ok},
    };
    for (const Case& c : cases) {
        std::optional<oslayer::ui::AlertButton> answer;
        std::atomic<bool> done{false};
        // showAlert() returns only with an answer, so it gets a thread of its own while this one
        // plays the user through `peer`. `done` is atomic because both threads use it.
        std::thread alert([&] {
            answer = oslayer::ui::showAlert(oslayer::ui::AlertRequest{
                "Zorvik alert", "The disk is full.\nSave elsewhere?", c.set, c.defaultIndex});
            done = true;
        });
        ::Window box = 0;
        // Up to 200 looks, 10 ms apart, give the box about two seconds to appear.
        for (int i = 0; i < 200 && !box; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            box = findNamed(peer, "Zorvik alert");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // mapped and focused
        for (KeySym ks : c.keys) {
            const KeyCode k = XKeysymToKeycode(peer, ks);
            XTestFakeKeyEvent(peer, k, True, 0);
            XTestFakeKeyEvent(peer, k, False, 0);
        }
        XFlush(peer);
        // Should the keys have come too early, Escape ends the box so the test ends.
        for (int i = 0; i < 300 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Noted before the extra Escapes are sent, so a box that only they could end still fails
        // the test.
        const bool intime = done;
        for (int i = 0; i < 50 && !done; ++i) {
            const KeyCode esc = XKeysymToKeycode(peer, XK_Escape);
            XTestFakeKeyEvent(peer, esc, True, 0);
            XTestFakeKeyEvent(peer, esc, False, 0);
            XFlush(peer);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!done)
            alert.detach(); // never expected: the box did not come up at all
        else
            alert.join();
        EXPECT_TRUE(intime);
        EXPECT_NE(box, 0u);
        EXPECT_EQ(answer, c.expected);
    }
}

TEST_F(X11Test, EngineDialogIsDrawnAndAnswersThePointerAndKeys)
{
    if (!hasXTest)
        ZORVIK_REQUIRE_TOOL("the X server has no XTest");
    // The X11 window system draws the engine's dialogs while it is open.
    oslayer::ui::DialogLayout layout;
    layout.id = 950;
    layout.width = 160;
    layout.height = 60;
    layout.title = "Zorvik dialog";
    oslayer::ui::ControlLayout name;
    name.id = 10;
    name.kind = oslayer::ui::ControlKind::Edit;
    name.x = 8;
    name.y = 8;
    name.width = 144;
    name.height = 13;
    oslayer::ui::ControlLayout ok;
    ok.id = 1;
    ok.kind = oslayer::ui::ControlKind::DefaultButton;
    ok.text = "OK";
    ok.x = 102;
    ok.y = 38;
    ok.width = 50;
    ok.height = 14;
    layout.controls = {name, ok};
    oslayer::ui::Dialog dialog(layout);
    // Only the OK button, id 1, ends the dialog. The 7 comes back from runModal(), which shows
    // that the dialog ended by this route.
    struct Handler : oslayer::ui::DialogHandler {
        void onCommand(oslayer::ui::Dialog& d, int id) override
        {
            if (id == 1)
                d.end(7);
        }
    } handler;

    // Layout values are in dialog units, which become pixels as x * unitX / 4 and y * unitY / 8.
    // With 8 and 16 the OK button's corner at (102, 38) lies at pixel (204, 76).
    int unitX = 8, unitY = 16;
    ws->dialogBaseUnits(unitX, unitY);
    std::atomic<bool> typed{false};
    std::uint32_t frameColour = 0;
    // runModal() occupies the main thread, so the user's part runs beside it. This thread talks to
    // the server only through `peer`, which the main thread leaves alone until join().
    // `frameColour` is likewise read only after join(), so it needs no atomic.
    std::thread user([&] {
        ::Window box = 0;
        for (int i = 0; i < 300 && !box; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            box = findNamed(peer, "Zorvik dialog");
        }
        if (!box)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // mapped and painted
        int bx = 0, by = 0;
        ::Window child = 0;
        // Finds the dialog's origin on the root window, because click() works in root coordinates.
        XTranslateCoordinates(peer, box, DefaultRootWindow(peer), 0, 0, &bx, &by, &child);
        // Picks one pixel on the button's left edge, halfway down its height of 14 units, where
        // only the frame should be. With base units of 8 and 16 that is (204, 90) inside the
        // dialog.
        if (XImage* image
            = XGetImage(peer, box, ok.x * unitX / 4, (ok.y + 7) * unitY / 8, 1, 1, AllPlanes, ZPixmap)) {
            frameColour = pixelOf(image, 0, 0) & 0xFFFFFF;
            image->f.destroy_image(image);
        }
        // The point lies 10 units across and 6 down in the edit field, well within its 144 by 13.
        // The click comes before the letters so that they go into the field. Return, pressed
        // there, must still set off the default button.
        click(bx + (name.x + 10) * unitX / 4, by + (name.y + 6) * unitY / 8, 1);
        for (KeySym ks : {XK_h, XK_i, XK_Return}) {
            const KeyCode k = XKeysymToKeycode(peer, ks);
            XTestFakeKeyEvent(peer, k, True, 0);
            XTestFakeKeyEvent(peer, k, False, 0);
        }
        XFlush(peer);
        typed = true;
    });
    const int result = oslayer::ui::runModal(dialog, handler);
    user.join();
    EXPECT_TRUE(typed);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(dialog.text(10), "hi");
    EXPECT_EQ(frameColour, 0x3070C0u) << "the default button's frame";

    // The program's own cursor pictures become cursors of the server.
    Recorder w;
    ASSERT_TRUE(openWindow(w, Rect{50, 50, 250, 150}));
    // Two rows of three cells stand between the bars, in keeping with the 3 and the 2 in the
    // header.
    const std::string text = "CURSOR 501 3 2 1 1\n|#.#|\n| # |\n";
    const auto image = oslayer::ui::parseCursorImage(text.data(), text.size());
    ASSERT_TRUE(image);
    EXPECT_TRUE(ws->setCursorImage(w.nativeHandle(), *image));
    EXPECT_TRUE(ws->setCursorImage(w.nativeHandle(), *image)) << "made once, then reused";
}

} // namespace
} // namespace uia
