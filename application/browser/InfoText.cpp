/*
 * Formats sample lengths and reads the short description file that lies beside a browser entry.
 * For the latter, readCompanion() derives the file's path, loads a bounded amount of it and passes
 * the text to parseCompanion(), which takes it apart line by line with a shared read position.
 * Nothing is kept between calls.
 */
#include "application/browser/InfoText.h"

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zorvik {

std::string durationText(double milliseconds)
{
    if (!std::isfinite(milliseconds) || milliseconds < 0.0)
        return {};
    // Rounded to hundredths before splitting, so that 9.996 s carries into
    // the tens and 59.996 s into the next minute.
    const double hundredths = std::round(milliseconds / 10.0);
    // The limit equals a thousand million minutes and keeps the conversion to an integer well
    // within range.
    if (hundredths > 6.0e12)
        return {};
    const auto total = static_cast<long long>(hundredths);
    // A minute has 6000 hundredths: 125340 ms gives 12534, which is 2 minutes and 534 hundredths,
    // shown as "02:05.34".
    const long long minutes = total / 6000;
    const double seconds = static_cast<double>(total % 6000) / 100.0;
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%05.2f", minutes, seconds);
    return text;
}

namespace {

/// Cuts the next line off text[pos...]; a CR LF or LF CR pair is one end.
bool nextLine(const std::string& text, std::size_t& pos, std::string& line)
{
    if (pos >= text.size())
        return false;
    const std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) {
        line = text.substr(pos);
        pos = text.size();
        return true;
    }
    line = text.substr(pos, end - pos);
    pos = end + 1;
    // Only two different characters form a pair; two equal ones are two line ends with an empty
    // line between. "a\r\n\nb" yields "a", "" and "b".
    if (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n') && text[pos] != text[end])
        ++pos;
    return true;
}

/// folder + '/' + relative, with "." and ".." steps resolved (never above "/").
std::string joinResolved(const std::string& folder, const std::string& relative)
{
    std::vector<std::string> parts;
    auto add = [&](const std::string& path) {
        std::size_t i = 0;
        while (i <= path.size()) {
            const std::size_t j = std::min(path.find('/', i), path.size());
            const std::string part = path.substr(i, j - i);
            // A parent step with nothing left to remove is dropped, so "/a" with "../../x" gives
            // "/x". Empty parts from doubled slashes vanish as well.
            if (part == "..") {
                if (!parts.empty())
                    parts.pop_back();
            } else if (!part.empty() && part != ".")
                parts.push_back(part);
            i = j + 1;
        }
    };
    add(folder);
    add(relative);
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

} // namespace

bool parseCompanion(const std::string& text, const std::string& entryFolder, CompanionInfo& out)
{
    // The output is cleared first, so no old fields survive. A false result can still leave a
    // caption and a link filled in.
    out = CompanionInfo{};
    // The text ends at its first NUL, as a text file does.
    const std::string body = text.substr(0, text.find('\0'));
    std::size_t pos = 0;
    std::string line;
    if (!nextLine(body, pos, out.caption))
        return false;
    // An empty second line is consumed and means no link; the text lines still start at the third.
    // "Cap\n\nOne\nTwo\n\nFour" gives two lines, "One" and "Two".
    if (nextLine(body, pos, line) && !line.empty()) {
        if (line.size() >= 7 && ::strncasecmp(line.c_str(), "file://", 7) == 0)
            out.link = "file://" + joinResolved(entryFolder, line.substr(7));
        else
            out.link = line;
    }
    // The count is tested first, which keeps the index inside the three-element array.
    while (out.lineCount < 3 && nextLine(body, pos, line) && !line.empty())
        out.lines[static_cast<std::size_t>(out.lineCount++)] = line;
    return out.lineCount > 0;
}

std::string companionPath(const std::string& nativeEntry)
{
    const std::size_t slash = nativeEntry.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = nativeEntry.rfind('.');
    // The length includes the dot, so up to four characters count as an extension: "kick.aiff"
    // becomes "kick.info", but "a.patch" becomes "a.patch.info". The name-start test ignores dots
    // in folders, so "/v.1/ab" gives "/v.1/ab.info".
    if (dot != std::string::npos && dot >= nameStart && nativeEntry.size() - dot <= 5)
        return nativeEntry.substr(0, dot) + ".info";
    return nativeEntry + ".info";
}

bool readCompanion(const std::string& nativeEntry, CompanionInfo& out)
{
    out = CompanionInfo{};
    const std::string path = companionPath(nativeEntry);
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular-file test on
    // the open descriptor then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st { };
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.resize(kCompanionLimit);
        std::size_t got = 0;
        while (got < kCompanionLimit) {
            // A read may return less than asked, so it is repeated until the limit, the end of the
            // file or an error; what arrived before an error is still parsed.
            const ssize_t n = ::read(fd, text.data() + got, kCompanionLimit - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    const std::size_t slash = nativeEntry.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string("/") : nativeEntry.substr(0, slash);
    return parseCompanion(text, folder, out);
}

} // namespace zorvik
