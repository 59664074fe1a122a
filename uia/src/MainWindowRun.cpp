// The program's simplest start: its main window and the controller's loop.
#include "uia/Application.h"
#include "uia/Controller.h"
#include "uia/DrawContext.h"
#include "uia/Picture.h"
#include "uia/Window.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace uia {
namespace {

/// The main window until the GUI library supplies the program's own: it
/// composes its picture off screen and copies it on every paint.
class StartWindow final : public ApplicationWindow {
public:
    bool doEvent(int code, void* data) override
    {
        // The picture is built lazily: a paint compares the client size with the picture's and
        // composes again only when they differ, so further paints at the same size just copy it.
        if (code == EvPaint) {
            Size size;
            getSize(size, true);
            if (size.width != m_picture.width() || size.height != m_picture.height())
                compose(size.width, size.height);
            static_cast<DrawContext*>(data)->drawPicture(m_picture);
            return true;
        }
        // Nothing is composed here. The paint that follows the invalidation finds the size
        // difference and rebuilds the picture.
        if (code == EvResized) {
            invalidate();
            return false;
        }
        return ApplicationWindow::doEvent(code, data);
    }

private:
    // Later shapes cover earlier ones, so the order of the fills matters. Widths that turn
    // negative in a small window need no check, because fillRect ignores them.
    void compose(int w, int h)
    {
        if (w <= 0 || h <= 0 || !m_picture.resize(w, h, false))
            return;
        Picture& p = m_picture;
        p.fillRect(0, 0, w, h, 0xFF202428);
        // A title band, panels, a keyboard and a level strip: the shapes the
        // program's skins are made of.
        for (int y = 0; y < 48; ++y)
            p.drawHLine(0, y, w,
                0xFF000000u | static_cast<std::uint32_t>(0x30 + y) << 16
                    | static_cast<std::uint32_t>(0x40 + y) << 8 | static_cast<std::uint32_t>(0x60 + y * 2));
        p.fillRect(16, 64, w / 2 - 24, h - 200, 0xFF2E343A);
        p.fillRect(w / 2 + 8, 64, w / 2 - 24, h - 200, 0xFF2E343A);
        p.fillRect(40, 90, w / 2 - 72, 60, 0x80FF8000); // half-transparent overlay
        // The bars share the bottom edge y = 240, as the top rises by 6 while the height grows by
        // 6. Red runs from 0x40 to 0xB8, so it does not carry into alpha.
        for (int i = 0; i < 16; ++i)
            p.fillRect(w / 2 + 24 + i * ((w / 2 - 56) / 16), 200 - i * 6, (w / 2 - 56) / 16 - 3, 40 + i * 6,
                0xFF40C060u + static_cast<std::uint32_t>(i) * 0x080000u);
        const int keyTop = h - 120, keyW = std::max(w / 52, 4);
        p.fillRect(16, keyTop, w - 32, 104, 0xFF101010);
        // With w = 800 a key is 15 wide and 51 fit: the last ends at 16 + 51 * 15 = 781, within
        // the limit of 784.
        for (int k = 0; 16 + (k + 1) * keyW <= w - 16; ++k)
            p.fillRect(16 + k * keyW + 1, keyTop + 2, keyW - 2, 100, 0xFFF4F4F0);
        // A second pass, so that each dark key lies over the edge between two light ones already
        // drawn.
        for (int k = 0; 16 + (k + 1) * keyW <= w - 16; ++k) {
            const int n = k % 7;
            if (n != 2 && n != 6)
                p.fillRect(16 + k * keyW + keyW * 2 / 3, keyTop + 2, keyW * 2 / 3, 60, 0xFF181818);
        }
        for (int x = 24; x < w / 2 - 16; x += 4)
            p.drawLine(x, 300, x + 3, 300 - ((x * 7) % 40), 0xFFE0E0E0);
    }
    Picture m_picture;
};

class StartController final : public Controller { };

class StartApplication final : public Application {
public:
    bool init() override { return true; }
    void exit(bool) override { }
};

} // namespace

bool runMainWindow(const char* title, int width, int height, oslayer::ModuleHandle resources)
{
    // Filled only when no application existed before. An application found running belongs to
    // someone else and is not stopped here.
    std::unique_ptr<StartApplication> own;
    Application* app = Application::instance();
    if (!app) {
        own = std::make_unique<StartApplication>();
        app = own.get();
        app->start();
    }
    // Dialog templates, skins and forms are looked up in the program's resources.
    if (resources)
        app->moduleHandle = resources;
    if (!app->controller() && !app->setController(new StartController))
        return false;
    Controller* controller = app->controller();
    auto& ws = oslayer::ui::windowSystem();
    // Having no display counts as success. The application, controller and module handle are
    // already set up by then.
    if (std::string(ws.name()) == "headless") {
        std::fprintf(stderr,
            "zorvik: no display (DISPLAY unset or ZORVIK_UI=headless): the main window is not shown\n");
        if (own)
            own->stop();
        return true;
    }
    auto* window = new StartWindow;
    window->setAutoDelete(true);
    WindowDescription d;
    // Centred on the screen.
    const auto work = ws.workArea();
    // A window larger than the work area starts at its left and top edge instead of outside it. In
    // a 1920-wide area starting at 0, a width of 800 gives x = 560.
    const int x = work.left + std::max(0, (work.width() - width) / 2);
    const int y = work.top + std::max(0, (work.height() - height) / 2);
    d.flags = WindowDescription::HasSize | WindowDescription::ClientSize | WindowDescription::HasPosition;
    d.rect = Rect{x, y, x + width, y + height};
    d.setTitle(title);
    if (!createNativeWindow(*window, d)) {
        delete window;
        return false;
    }
    window->show(true);
    // Cleared before the loop, so that a quit request left from earlier does not carry over into
    // this run.
    controller->quitRequested = false;
    controller->run();
    if (own)
        own->stop();
    return true;
}

} // namespace uia
