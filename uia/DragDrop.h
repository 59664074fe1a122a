#pragma once
// Drag and drop inside the program, and files dropped from other programs.
//
// One drag at a time. While it runs, the mouse events of the layer's windows
// go to the drag: the object under the mouse is asked with 1300 whether it
// accepts, the cursor shows the answer, and on release the notify object
// (1302) and the accepting target (1301) receive the data, then every party
// hears 1304. Escape ends a drag without delivery. Files dropped from another
// program (XDND on X11) arrive as a drag of kind 0 carrying a FileList.
//
// Threads: user-interface thread.

#include "gp/FilePath.h"
#include "uia/Window.h"

#include <cstdint>
#include <string>
#include <vector>

namespace uia {

constexpr DragType kFileListDragType = 0x8000;

struct DragTypes {
    /// 1, 2, 4, 8, ... on successive calls.
    static DragType allocate();
    static std::uint32_t counter();
    static void resetForTest();
};

struct DragRequest {
    int kind = 1; ///< 0 drop at once; 1 tracked by the loop; 2, 3 source captures the mouse
    DragType type = 0;
    UIObject* source = nullptr;
    int userValue = 0;
    UIObject* notify = nullptr;
    int x = 0, y = 0;
    void* data = nullptr;
    bool ownsData = false;
    void (*deleteData)(void*) = nullptr; ///< how an owned data object is deleted
    Cursor acceptCursor = Cursor::Arrow;
    Cursor rejectCursor = Cursor::Arrow;
    bool hasAcceptCursor = false, hasRejectCursor = false;
};

struct DragInfo {
    DragType type = 0;
    void* data = nullptr;
    bool flag = false;
    int x = 0, y = 0;
    UIObject* target = nullptr;
    Cursor cursor = Cursor::Arrow;
    bool hasCursor = false; ///< false: the accept cursor
};

/// The short form sent with 1302, 1303 and 1304.
struct DragShortInfo {
    DragType type = 0;
    void* data = nullptr;
    bool flag = false;
};

class DragDrop {
public:
    static void begin(const DragRequest& request);
    static void end();
    static bool active();
    static bool isTrackedByLoop();
    static int kind();
    static bool mouseEvent(UIObject* receiver, int code, void* data);
    static bool move(UIObject* receiver, const MouseEvent& mouse);
    static bool deliver(UIObject* receiver);
    static bool finish(UIObject* receiver);
    static void setCursor(UIObject* receiver, Cursor cursor, bool restore);
    static const DragInfo& info();
    /// Files dropped on a window by another program: a FileList drag of kind 0.
    static bool dropFiles(UIObject* owner, int x, int y, const std::vector<std::string>& paths);
};

} // namespace uia
