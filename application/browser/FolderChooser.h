// The application's folder chooser: the windowing layer's folder browser,
// opened at a start folder, giving the chosen folder as a FilePath. The main
// panel asks for the content library's folder with it.
//
//   FolderChooser chooser;
//   chooser.setTitle("Select library folder");
//   chooser.setStart(current);
//   if (chooser.run(2, nullptr))
//       use(chooser.result().fullPath());
//
// Threads: main thread only.
#pragma once

#include "gp/FilePath.h"

#include <string>

namespace zorvik {

class FolderChooser {
public:
    FolderChooser() = default;

    /// Clears the title; the paths stay.
    void reset() { m_title.clear(); }
    /// A null text clears the title.
    void setTitle(const char* text) { m_title = text ? text : ""; }
    void setStart(const FilePath& path) { m_start = path; }
    /// Shows the chooser (mode 2, the folder browser; the owner window is
    /// the layer's own). True when a folder was chosen: it is then the result.
    bool run(int mode, const void* owner);

    const FilePath& result() const { return m_result; }
    const FilePath& start() const { return m_start; }
    const std::string& title() const { return m_title; }
    /// The folder the chooser opens at: the start's drive and directory
    /// without a trailing '/', or "/" when there is none.
    std::string startText() const;

    /// Registers the chooser as the program's "FolderChooser" dialog: the
    /// request's text is the title, its "start" text value is not used (the
    /// start is the content folder); the chosen folder comes back as the
    /// request's text with result 0, a cancel gives 1.
    static void registerDialog();

private:
    FilePath m_result;
    FilePath m_start;
    std::string m_title;
};

} // namespace zorvik
