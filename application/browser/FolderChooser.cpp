#include "application/browser/FolderChooser.h"

#include "oslayer/ui/Dialog.h"

namespace zorvik {

std::string FolderChooser::startText() const
{
    std::string text = FilePath::nativePathOf(m_start.drive() + m_start.directory());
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
    if (!chosen || chosen->empty())
        return false;
    m_result.setDirectory(*chosen);
    return true;
}

} // namespace zorvik
