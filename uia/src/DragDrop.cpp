/*
 * Runs one drag at a time from the shared g_drag record. begin() fills it, mouseEvent() feeds it
 * mouse input, move() offers the data to the object under the mouse, and deliver(), finish() and
 * end() close the drag in that order. dropFiles() takes a list of paths through the same stages in
 * a single call. A handler accepts by setting info.target during EvDragOver, so deliver() depends
 * on the last move().
 */
#include "uia/DragDrop.h"

#include "uia/Application.h"
#include "uia/Controller.h"

#include <sys/stat.h>

namespace uia {
namespace {

struct DragState {
    bool active = false;
    bool cursorsSuspended = false;
    bool noData = false;
    DragRequest request;
    DragInfo info;
    // The object other than the source whose cursor the drag has changed. It is null for the
    // source, because end() restores that one separately.
    UIObject* cursorHolder = nullptr;
};

DragState g_drag;
std::uint32_t g_typeCounter = 0;

bool hasWindow(UIObject* o)
{
    return o && o->peer;
}

DragShortInfo shortInfo()
{
    return DragShortInfo{g_drag.info.type, g_drag.info.data, false};
}

} // namespace

// Hands out single-bit types: with the counter at 0 the first call gives 1, the next gives 2
// (counter 3), then 4 (counter 7). From the 25th call on the result stays at 0x1000000, because
// only the low 24 bits feed the sum.
DragType DragTypes::allocate()
{
    const std::uint32_t value = (g_typeCounter & 0xFFFFFFu) + 1;
    g_typeCounter |= value;
    return static_cast<DragType>(value);
}

std::uint32_t DragTypes::counter()
{
    return g_typeCounter;
}

void DragTypes::resetForTest()
{
    g_typeCounter = 0;
}

void DragDrop::begin(const DragRequest& request)
{
    // An unfinished drag is closed first, so its capture, cursors and owned data are released
    // before the request is overwritten.
    if (g_drag.active)
        end();
    g_drag.request = request;
    g_drag.active = true;
    g_drag.cursorsSuspended = false;
    g_drag.noData = request.kind == 0;
    if (!request.hasAcceptCursor && request.kind != 0)
        g_drag.request.acceptCursor = sharedCursor(Cursor::Hand);
    if (!request.hasRejectCursor)
        g_drag.request.rejectCursor = sharedCursor(Cursor::No);
    g_drag.info
        = DragInfo{request.type, request.data, false, request.x, request.y, nullptr, Cursor::Arrow, false};
    if (request.kind != 0 && request.source) {
        request.source->setCursor(g_drag.request.acceptCursor);
        if (request.kind == 2 || request.kind == 3)
            request.source->setCapture();
    }
    g_drag.cursorHolder = nullptr;
}

void DragDrop::end()
{
    if (!g_drag.active)
        return;
    const DragRequest r = g_drag.request;
    if ((r.kind == 2 || r.kind == 3) && r.source)
        r.source->releaseCapture();
    // Cleared before the calls below, so an end() made from inside them returns at once and the
    // data is deleted only once.
    g_drag.active = false;
    g_drag.noData = false;
    if (g_drag.cursorHolder && g_drag.cursorHolder != r.source)
        g_drag.cursorHolder->restoreCursor();
    g_drag.cursorHolder = nullptr;
    if (r.source)
        r.source->restoreCursor();
    if (r.ownsData && r.data && r.deleteData)
        r.deleteData(r.data);
    g_drag.request = DragRequest{};
    g_drag.info = DragInfo{};
}

bool DragDrop::active()
{
    return g_drag.active;
}

bool DragDrop::isTrackedByLoop()
{
    return g_drag.active && g_drag.request.kind == 1;
}

int DragDrop::kind()
{
    return g_drag.request.kind;
}

const DragInfo& DragDrop::info()
{
    return g_drag.info;
}

bool DragDrop::mouseEvent(UIObject* receiver, int code, void* data)
{
    const int k = g_drag.request.kind;
    if (!g_drag.active || k == 0)
        return false;
    // Kinds 2 and 3 captured the mouse for the source, so events for other receivers are not part
    // of this drag.
    if ((k == 2 || k == 3) && receiver != g_drag.request.source)
        return false;
    auto* me = static_cast<MouseEvent*>(data);
    if (code == EvMouseMove)
        return me && move(receiver, *me);
    if (code == EvMouseButton) {
        if (me && me->action == 2) {
            deliver(receiver);
            finish(receiver);
            end();
        }
        return true;
    }
    return false;
}

bool DragDrop::move(UIObject* receiver, const MouseEvent& mouse)
{
    if (!hasWindow(receiver))
        return false;
    // A kind 1 drag takes no capture, so the button release can be missed. A move with no button
    // held therefore ends the drag without a drop.
    if (g_drag.request.kind == 1 && mouseButtonState() == 0 && mouse.action != 2) {
        end();
        return true;
    }
    g_drag.info.x = mouse.x;
    g_drag.info.y = mouse.y;
    UIObject* previous = g_drag.info.target;
    // Cleared before each EvDragOver: the handler must claim the drag again on every move, or the
    // reject cursor is shown and a release delivers nothing.
    g_drag.info.target = nullptr;
    g_drag.info.hasCursor = false;
    const bool result = receiver->handleEvent(EvDragOver, &g_drag.info);
    if (previous && previous != g_drag.info.target) {
        DragShortInfo s = shortInfo();
        previous->handleEvent(EvDragLeft, &s);
    }
    Cursor c;
    if (g_drag.info.target)
        c = g_drag.info.hasCursor ? g_drag.info.cursor : g_drag.request.acceptCursor;
    else
        c = g_drag.request.rejectCursor;
    setCursor(receiver, c, false);
    return result;
}

bool DragDrop::deliver(UIObject* receiver)
{
    if (!hasWindow(receiver) || !g_drag.info.target)
        return false;
    // notify may replace the data at the last moment, so its answer is copied back before the
    // target sees EvDrop.
    if (UIObject* n = g_drag.request.notify) {
        DragShortInfo s = shortInfo();
        n->handleEvent(EvDropData, &s);
        g_drag.info.data = s.data;
        g_drag.info.flag = s.flag;
    }
    receiver->setCursor(sharedCursor(Cursor::Wait));
    const int k = g_drag.request.kind;
    if ((k == 2 || k == 3) && g_drag.request.source)
        g_drag.request.source->releaseCapture();
    DragInfo copy = g_drag.info;
    copy.hasCursor = false;
    copy.cursor = Cursor::Arrow;
    g_drag.info.target->handleEvent(EvDrop, &copy);
    return true;
}

// Tells receiver, source and notify, skipping repeats so that an object in two roles hears of the
// end once. All share one record, so a change made by an earlier handler is visible to the later
// ones.
bool DragDrop::finish(UIObject* receiver)
{
    if (g_drag.cursorsSuspended || !hasWindow(receiver))
        return false;
    DragShortInfo s = shortInfo();
    receiver->handleEvent(EvDragFinished, &s);
    UIObject* source = g_drag.request.source;
    if (source && source != receiver)
        source->handleEvent(EvDragFinished, &s);
    UIObject* notify = g_drag.request.notify;
    if (notify && notify != receiver && notify != source)
        notify->handleEvent(EvDragFinished, &s);
    return true;
}

void DragDrop::setCursor(UIObject* receiver, Cursor cursor, bool restore)
{
    if (g_drag.cursorsSuspended || !receiver)
        return;
    if (g_drag.cursorHolder && g_drag.cursorHolder != receiver)
        g_drag.cursorHolder->restoreCursor();
    g_drag.cursorHolder = receiver != g_drag.request.source ? receiver : nullptr;
    if (restore)
        receiver->restoreCursor();
    else
        receiver->setCursor(cursor);
}

bool DragDrop::dropFiles(UIObject* owner, int x, int y, const std::vector<std::string>& paths)
{
    if (g_typeCounter == 0 || !owner)
        return true; // nobody takes drops: answered, ignored
    FileList list;
    for (const std::string& p : paths) {
        FilePath path;
        struct stat st { };
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            path.setDirectory(p);
        else
            path.assign(p);
        path.detectFileType();
        list.append(path);
    }
    DragRequest r;
    r.kind = 0;
    r.type = kFileListDragType;
    r.source = owner;
    // The list lives on this stack frame, so end() has to run before returning or g_drag would
    // keep a dangling pointer.
    r.data = &list;
    r.x = x;
    r.y = y;
    begin(r);
    MouseEvent me;
    me.x = x;
    me.y = y;
    if (move(owner, me)) {
        deliver(owner);
        finish(owner);
    }
    end();
    return true;
}

} // namespace uia
