// The texts of the browser's info panel: the duration line of a sample and
// the companion ".info" file that describes any other entry.
//
// A companion file comes with downloaded content and is outside input: at
// most its first 64 KB are read, and its link is only ever handed to the
// document opener, which refuses anything it should not start.
#pragma once

#include <array>
#include <string>

namespace zorvik {

/// "mm:ss.hh" of a length in milliseconds, rounded to hundredths first
/// (9.996 s is "00:10.00"). An empty text for a length that is not finite or
/// negative.
std::string durationText(double milliseconds);

struct CompanionInfo {
    std::string caption; ///< line 1, the link switch's text
    std::string link; ///< line 2, resolved; empty for none
    std::array<std::string, 3> lines; ///< lines 3..5 up to the first empty one
    int lineCount = 0;
};

/// The most of a companion file that is read.
constexpr std::size_t kCompanionLimit = 64 * 1024;

/// Splits companion text into its fields. Lines end in CR, LF, CR LF or
/// LF CR. A link beginning with "file://" (any case) is relative to
/// `entryFolder` (an absolute folder path) with '/' separators; it becomes
/// "file://" + the absolute path with parent steps resolved. False when none
/// of lines 3..5 is there.
bool parseCompanion(const std::string& text, const std::string& entryFolder, CompanionInfo& out);

/// The companion path of an entry's file path: its extension (a '.' within
/// the last five characters of the name) replaced by "info", or ".info"
/// appended.
std::string companionPath(const std::string& nativeEntry);

/// Reads (at most kCompanionLimit bytes) and parses the companion file of a
/// plain-file entry; false when there is none or it holds no text lines.
bool readCompanion(const std::string& nativeEntry, CompanionInfo& out);

} // namespace zorvik
