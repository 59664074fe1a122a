/*
 * Supports the loading of a patch's zone samples: watches memory, redirects sample locations to a
 * replacement folder, asks the user what to do when a load fails, and parses and rescales slice
 * entries. The shared state behind zoneLoadState() links the steps. beginLoadBatch takes the
 * memory baseline that watchMemoryAfterLoad measures against, so it must run before the batch's
 * loads. answerFailedLoad can switch on automatic finding for the samples that follow, and
 * beginPatchLoad switches it off again. The slice functions keep no state.
 */
#include "Engine/Samples/ZoneSampleLoading.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Samples/SampleLocator.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace zorvik {

namespace {

constexpr std::int64_t kLowMemory = 1048576;
constexpr unsigned char kYesNoError = 0x32;
constexpr unsigned char kYesNoWarning = 0x33;

// Returns bytes. When the file can't be opened or has no MemAvailable line, the result is the
// largest int64, so an unknown amount counts as plenty and raises no warning.
std::int64_t systemFreeMemory()
{
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f)
        return std::numeric_limits<std::int64_t>::max();
    char line[256];
    std::int64_t kb = -1;
    while (std::fgets(line, sizeof line, f)) {
        long long v = 0;
        if (std::sscanf(line, "MemAvailable: %lld kB", &v) == 1) {
            kb = v;
            break;
        }
    }
    std::fclose(f);
    return kb < 0 ? std::numeric_limits<std::int64_t>::max() : kb * 1024;
}

// Never null: setFreeMemoryProbe puts the system reading back when it is handed null, so
// freeMemory can call it unchecked.
FreeMemoryProbe g_probe = &systemFreeMemory;

// Moves p past the whole digit run. On failure both p and out stay as they were.
bool parseDigits(const char*& p, std::int64_t& out)
{
    if (*p < '0' || *p > '9')
        return false;
    std::int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        // The value stops growing once it reaches 2^40, which keeps the multiplication far from
        // int64 overflow, while the remaining digits are still consumed.
        if (v < (std::int64_t(1) << 40)) // longer runs stop growing
            v = v * 10 + (*p - '0');
        ++p;
    }
    out = v;
    return true;
}

} // namespace

ZoneLoadState& zoneLoadState()
{
    static ZoneLoadState state;
    return state;
}

void beginPatchLoad()
{
    sampleReplacementFolder().clear();
    zoneLoadState().autoFindRemaining = false;
}

void setFreeMemoryProbe(FreeMemoryProbe probe)
{
    g_probe = probe ? probe : &systemFreeMemory;
}

std::int64_t freeMemory()
{
    return g_probe();
}

void beginLoadBatch()
{
    ZoneLoadState& s = zoneLoadState();
    s.memoryCheckArmed = true;
    s.freeMemoryAtStart = freeMemory();
    s.freeMemoryNow = s.freeMemoryAtStart;
    s.sharedSinceReading = 0;
    s.bytesLoaded = 0;
}

// A new load forces a fresh reading; loads of already shared samples only count up to one, since
// they add no sample data.
int watchMemoryAfterLoad(
    bool newlyLoaded, std::int64_t byteSize, bool preloadInForce, std::int32_t accountLimit)
{
    ZoneLoadState& s = zoneLoadState();
    int result = kZoneLoaded;
    if (s.memoryCheckArmed) {
        if (newlyLoaded || ++s.sharedSinceReading >= kSharedLoadsPerMemoryReading) {
            s.freeMemoryNow = freeMemory();
            s.sharedSinceReading = 0;
        }
    }
    // bytesLoaded does not yet include this sample. With 10,000,000 bytes at the start, 9,000,000
    // counted and a new sample of 2,000,000, this test still sees 1,000,000 left; the next call
    // sees -1,000,000 and asks.
    if (s.memoryCheckArmed && (s.freeMemoryNow < kLowMemory || s.freeMemoryAtStart - s.bytesLoaded < 0)) {
        s.memoryCheckArmed = false; // one warning per batch
        AlertBox box;
        if (AlertBox::show(box,
                String("Physical memory is getting low!\nLoading more samples might cause problems\n\n"
                       "Really proceed loading?"),
                kYesNoWarning)
            != AlertBox::kYes)
            result = kZoneStop;
    }
    if (newlyLoaded) {
        std::int64_t counted = byteSize;
        // Without preload in force a positive limit caps what is charged: 5,000,000 bytes with a
        // limit of 65,536 count as 65,536.
        if (!preloadInForce && accountLimit > 0 && accountLimit < byteSize)
            counted = accountLimit;
        s.bytesLoaded += counted;
    }
    return result;
}

// Only the file's own name is kept under the replacement folder. For a sample inside a container,
// the container file is redirected and the path within it is kept. Other kinds, or a member path
// that can't be built, give the original location.
LocationPath redirectSampleLocation(const LocationPath& path)
{
    const LocationPath& folder = sampleReplacementFolder();
    if (folder.isEmpty())
        return path;
    const int kind = path.kind();
    LocationPath out = folder;
    out.openFileAsFolder();
    if (kind == LocationPath::kPlain) {
        out.append(path.fileItemPath());
        return out;
    }
    if (kind == LocationPath::kInSf2 || kind == LocationPath::kInContainer || kind == LocationPath::kInGiga) {
        out.append(path.containerFilePath().fileItemPath());
        LocationPath member;
        if (member.makeItemPath(out, path.pathInsideContainer(), kind))
            return member;
    }
    return path;
}

// With reload set, the caller should load again from location, which a search may have changed;
// otherwise result holds the decision. Codes 2 to 5 get a yes/no question, and any other code is
// treated as a missing sample.
FailedLoadAnswer answerFailedLoad(
    int loadResult, LocationPath& location, const LocationPath& basePath, ProgressWindow* progress)
{
    FailedLoadAnswer answer;
    const char* damage = nullptr;
    int goOn = kZoneDamaged;
    switch (loadResult) {
    case 4:
        damage = "ERROR: could not load sample (no big enough memory block available)\n\n%s\n\nContinue "
                 "loading?";
        goOn = kZoneNoMemory;
        break;
    case 5:
        damage = "ERROR: could not load sample (unsupported format)\n\n%s\n\nContinue loading?";
        break;
    case 3:
        damage = "ERROR: could not load sample (unsupported format feature)\n\n%s\n\nContinue loading?";
        break;
    case 2:
        damage = "ERROR: could not load sample (file seems to be corrputed)\n\n%s\n\nContinue loading?";
        break;
    default:
        break;
    }
    if (damage) {
        String text;
        text.format(damage, location.fileItemPath().toText(LocationPath::kBackslash).c_str());
        AlertBox box;
        answer.result = AlertBox::show(box, text, kYesNoError) == AlertBox::kYes ? goOn : kZoneStop;
        return answer;
    }

    // The sample is missing.
    const int kind = location.kind();
    QuestionDialog question;
    question.findAllowed = kind != LocationPath::kOnAkai;
    question.autoFindAllowed = kind == LocationPath::kPlain || kind == LocationPath::kInContainer;
    // Forces the dialog for one round after a failed automatic search; without it,
    // autoFindRemaining would repeat the same search endlessly.
    bool askFirst = false;
    for (;;) {
        int choice;
        if (zoneLoadState().autoFindRemaining && !askFirst) {
            choice = QuestionDialog::kAutoFind;
        } else {
            question.nonInteractive = gProgramSettings.autoSearchNonInteractive != 0;
            choice = QuestionDialog::run(question, location.toShownText());
            // Stored whatever the choice was, so the setting survives an abort and seeds the next
            // dialog.
            gProgramSettings.autoSearchNonInteractive = question.nonInteractive ? 1 : 0;
        }
        askFirst = false;
        switch (choice) {
        case QuestionDialog::kAbort:
            answer.result = kZoneStop;
            return answer;
        case QuestionDialog::kRetry:
            answer.reload = true;
            return answer;
        case QuestionDialog::kFind:
            if (SampleLocator::findSampleManually(location)) {
                answer.reload = true;
                return answer;
            }
            break;
        case QuestionDialog::kAutoFind: {
            const bool found = SampleLocator::autoFindSample(location, basePath, progress);
            // Set before the outcome is looked at, so even a failed search lets later missing
            // samples start with automatic finding.
            if (gProgramSettings.autoSearchNonInteractive)
                zoneLoadState().autoFindRemaining = true;
            if (found) {
                answer.reload = true;
                return answer;
            }
            askFirst = true; // not found: the dialog asks again, also while finding runs by itself
            break;
        }
        default:
            answer.result = kZoneIgnored;
            return answer; // Ignore, or the dialog closed
        }
    }
}

// "slice_12" with "4410 3" gives index 12, position 4410, flags 3. Missing or unreadable flags
// become 0, and out is written only on success.
bool parseSliceKey(const char* name, const char* value, SliceKey& out)
{
    if (!name || !value || std::strncmp(name, "slice_", 6) != 0)
        return false;
    const char* p = name + 6;
    std::int64_t index = 0;
    // A digit run cut off by parseDigits is still at least 2^40, so an overlong index is refused
    // here too.
    if (!parseDigits(p, index) || *p != '\0' || index > std::numeric_limits<std::int32_t>::max())
        return false;
    const char* v = value;
    std::int64_t position = 0, flags = 0;
    if (!parseDigits(v, position))
        return false;
    if (*v) {
        ++v; // one separator character
        const char* f = v;
        if (!parseDigits(f, flags))
            flags = 0;
    }
    out.index = static_cast<std::int32_t>(index);
    out.position = position;
    out.flags = flags;
    return true;
}

std::int32_t scaleSlicePosition(std::int64_t position, double rateRatio)
{
    // Written as a negated comparison so that NaN also falls back to 1.0.
    if (!(rateRatio > 0.0) || !std::isfinite(rateRatio))
        rateRatio = 1.0;
    // Rounds halves up: position 101 at ratio 2.0 gives 50.5 + 0.5 = 51.
    const double scaled = std::trunc(static_cast<double>(position) / rateRatio + 0.5);
    // The limit is tested before the cast, because converting an out-of-range double to an integer
    // is undefined.
    if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return scaled <= 0.0 ? 0 : static_cast<std::int32_t>(scaled);
}

} // namespace zorvik
