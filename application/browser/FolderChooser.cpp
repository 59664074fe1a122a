/*
 * Wraps the windowing layer's folder browser, converting between FilePath and native path text. It
 * can be used directly or through the registered dialog, whose request text carries the title in
 * and the chosen folder out.
 */
#include "application/browser/FolderChooser.h"

#include "Engine/Base/ProgramSettings.h"
#include "application/forms/Dialogs.h"
#include "oslayer/ui/Dialog.h"

namespace zorvik {

std::string FolderChooser::startText() const
{
    std::string text = FilePath::nativePathOf(m_start.drive() + m_start.directory());
    // The length test keeps a lone "/" intact, while "/data/lib/" becomes "/data/lib".
    if (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text.empty() ? "/" : text;
}

bool FolderChooser::run(int, const void*)
{
    oslayer::ui::FolderChooserRequest request;
    request.title = m_title;
    request.initialSelection = startText();
    const std::optional<std::string> chosen = oslayer::ui::chooseFolder(request);
    // A cancel or an empty answer leaves the previous result in place.
    if (!chosen || chosen->empty())
        return false;
    m_result.setDirectory(*chosen);
    return true;
}

void FolderChooser::registerDialog()
{
    zorvik::registerDialog(dialog::kFolderChooser, [](DialogRequest& request) -> std::int32_t {
        FolderChooser chooser;
        chooser.setTitle(request.text.c_str());
        std::string start;
        ProgramSettings::contentFolder().toNativePath(start);
        // The closing '/' makes the whole path count as directory, the part startText() reads.
        chooser.setStart(FilePath(start.empty() || start.back() == '/' ? start : start + "/"));
        if (!chooser.run(2, request.owner))
            return 1;
        request.text = chooser.result().nativePath();
        return 0;
    });
}

} // namespace zorvik
