#include "Engine/Patch/PatchLoader.h"
#include "tests/Engine/Patch/PatchTestText.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

using namespace zorvik;
using namespace zorvik::test;

namespace {

using Parts = std::vector<std::pair<std::string, std::string>>;

Parts without(Parts parts, const std::string& name)
{
    std::erase_if(parts, [&](const auto& p) { return p.first == name; });
    return parts;
}

Parts replaced(Parts parts, const std::string& name, const std::string& text)
{
    for (auto& p : parts)
        if (p.first == name)
            p.second = text;
    return parts;
}

Parts inserted(Parts parts, const std::string& before, const std::string& name, const std::string& text)
{
    for (auto it = parts.begin(); it != parts.end(); ++it)
        if (it->first == before) {
            parts.insert(it, {name, text});
            break;
        }
    return parts;
}

struct ErrorRecorder : ParseErrorHandler {
    int reports = 0;
    std::int64_t line = 0;
    void reportParseError(std::string_view, std::int64_t l, std::int64_t) override
    {
        ++reports;
        line = l;
    }
};

// 0 when accepted, else the line of the (single) reported error.
std::int64_t check(const std::string& text)
{
    PatchLoader loader;
    ErrorRecorder errors;
    loader.setErrorListener(&errors);
    const PatchLoadResult r = loader.loadPlainText(text, nullptr);
    if (r == PatchLoadResult::Loaded) {
        EXPECT_EQ(errors.reports, 0);
        return 0;
    }
    EXPECT_EQ(r, PatchLoadResult::ParseFailed);
    EXPECT_EQ(errors.reports, 1);
    return errors.line;
}

const std::string kBankHead = "<?xml version=\"1.0\"?>\n<VmSS_Bank name=\"M\" version=\"0.60\">\n"
                              "<Parameters><V name=\"a\" value=\"1\"/></Parameters>\n";

TEST(PatchGrammar, AcceptRejectTable)
{
    const Parts g = groupParts();
    const std::string program = programText(join(g));
    const std::string fullFilter
        = "<FXFilter version=\"0.1\">\n<V name=\"f\" value=\"1\"/>\n<Filter version=\"0.2\">"
          "<V name=\"cut\" value=\"3\"/></Filter>\n</FXFilter>";
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        {"program with one group", program, true},
        {"empty Groups pair", programText("", "<Zones></Zones>"), true},
        {"group without the optional modules", programText(join(g)), true},
        {"group with inverter, filter, automation and stat modulators",
            programText(join(inserted(
                inserted(inserted(inserted(g, "FXLoFi", "FXInverter", "<FXInverter version=\"0.1\"/>"),
                             "FXDistortion", "FXFilter", fullFilter),
                    "PlayPosOffset", "Automation",
                    "<Automation><AutObj version=\"0.1\"><V name=\"t\" value=\"2\"/></AutObj></Automation>"),
                "close", "StatModulators",
                "<StatModulators><VmSS_StatMod index=\"0\" version=\"0.1\"><V name=\"s\" "
                "value=\"1\"/></VmSS_StatMod>"
                "</StatModulators>"))),
            true},
        {"group lacking SendLevels", programText(join(without(g, "SendLevels"))), false},
        {"group lacking FXLoFi", programText(join(without(g, "FXLoFi"))), false},
        {"StartCriteria without index",
            programText(join(inserted(g, "Grain", "SC", "<StartCriteria version=\"0.1\"/>"))), true},
        {"GroupStart with two criteria",
            programText(join(inserted(g, "Grain", "GS",
                "<GroupStart><StartCriteria index=\"0\" version=\"0.1\"/>"
                "<StartCriteria index=\"1\" version=\"0.1\"/></GroupStart>"))),
            true},
        {"zone attributes in order",
            programText(join(g),
                "<Zones><VmSS_Zone index=\"0\" groupIdx=\"0\" version=\"0.1\">"
                "<Parameters><V name=\"k\" value=\"1\"/></Parameters><Loops/>"
                "<Sample><V name=\"file\" value=\"a.wav\"/></Sample></VmSS_Zone></Zones>"),
            true},
        {"zone attributes out of order",
            programText(join(g),
                "<Zones><VmSS_Zone groupIdx=\"0\" index=\"0\" version=\"0.1\">"
                "<Parameters><V name=\"k\" value=\"1\"/></Parameters><Loops/>"
                "<Sample><V name=\"file\" value=\"a.wav\"/></Sample></VmSS_Zone></Zones>"),
            false},
        {"empty Parameters", programText(join(replaced(g, "Parameters", "<Parameters></Parameters>"))),
            false},
        {"bank without programs", kBankHead + "</VmSS_Bank>\n", true},
        {"bank with two programs",
            kBankHead + programText(join(g)).substr(22) + programText(join(g)).substr(22) + "</VmSS_Bank>",
            true},
        {"preset with a VmSS_IntMod",
            "<?xml version=\"1.0\"?><VmSS_Preset version=\"0.50\"><VmSS_IntMod index=\"0\" version=\"0.1\">"
            "<V name=\"on\" value=\"yes\"/><Envelope type=\"0\" version=\"0.1\"><V name=\"a\" "
            "value=\"1\"/></Envelope>"
            "</VmSS_IntMod></VmSS_Preset>",
            true},
        {"preset with two modules",
            "<?xml version=\"1.0\"?><VmSS_Preset version=\"0.50\"><FXLoFi version=\"0.1\"/><FXLoFi "
            "version=\"0.1\"/>"
            "</VmSS_Preset>",
            false},
        {"empty preset", "<?xml version=\"1.0\"?><VmSS_Preset version=\"0.50\"></VmSS_Preset>", false},
        {"text after the root", program + "<V", false},
        {"missing declaration", program.substr(22), false},
        {"kit with repeated attribute",
            "<?xml version=\"1.0\"?><ThudraPatch name=\"K\" version=\"1.0\"><SampleSlot index=\"0\" "
            "pan=\"1\" pan=\"2\">"
            "<Sample file=\"a.wav\" lowVelo=\"0\" highVelo=\"127\" "
            "layerVolume=\"1\"/></SampleSlot></ThudraPatch>",
            true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c.text) == 0, c.accepted) << c.what;
}

// A flood of valid lines in one element is refused as a parse error where
// the bound is passed, before the building pass takes any of them; one line
// fewer loads. The same in the written layout (read in one loop), in forms
// the token path reads, and with one-step reads off.
TEST(PatchGrammar, AnElementPastTheValueLineBoundIsRefused)
{
    struct Form {
        const char* name;
        const char* line;
        bool oneStep;
    } forms[] = {
        {"written", "\n  <V name=\"a\" value=\"1\"/>", true},
        {"long form", "<V name=\"a\" value=\"1\"></V>", true},
        {"token by token", "\n  <V name=\"a\" value=\"1\"/>", false},
    };
    for (const Form& f : forms) {
        for (const std::size_t lines : {PatchLoader::kMostValueLines, PatchLoader::kMostValueLines + 1}) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(lines));
            std::string values;
            for (std::size_t i = 0; i < lines; ++i)
                values += f.line;
            const std::string text = programText(
                join(replaced(groupParts(), "Parameters", "<Parameters>" + values + "\n</Parameters>")));
            struct : ParseErrorHandler {
                std::string message;
                void reportParseError(std::string_view m, std::int64_t, std::int64_t) override
                {
                    message = m;
                }
            } errors;
            RecordingHandler h;
            PatchLoader loader;
            loader.setErrorListener(&errors);
            loader.oneStepReads = f.oneStep;
            const PatchLoadResult r = loader.loadPlainText(text, &h);
            if (lines <= PatchLoader::kMostValueLines) {
                EXPECT_EQ(r, PatchLoadResult::Loaded) << errors.message;
                continue;
            }
            EXPECT_EQ(r, PatchLoadResult::ParseFailed);
            EXPECT_EQ(errors.message, "too many values in one element");
            EXPECT_TRUE(h.log.empty()) << "nothing was built: " << h.log.front();
        }
    }
}

TEST(PatchGrammar, ErrorLinesAndOneReport)
{
    // A V line without its value attribute on line 5 of a long list.
    const std::string bad
        = "<Parameters>\n<V name=\"a\" value=\"1\"/>\n<V name=\"b\"/>\n<V name=\"c\" value=\"1\"/>"
          "\n</Parameters>";
    const std::string text = programText(join(replaced(groupParts(), "Parameters", bad)));
    const std::size_t at = text.find("<V name=\"b\"/>");
    const std::int64_t expected = 1 + std::count(text.begin(), text.begin() + static_cast<long>(at), '\n');
    EXPECT_EQ(check(text), expected);

    // A document that stops inside a group: the error is at the end of the input.
    const std::string cut = programText(join(groupParts())).substr(0, 400);
    EXPECT_EQ(check(cut), 1 + std::count(cut.begin(), cut.end(), '\n'));
}

TEST(PatchGrammar, ActionsInDocumentOrder)
{
    Parts g = inserted(groupParts(3), "FXDistortion", "FXFilter", "<FXFilter version=\"0.1\"/>");
    g = inserted(g, "Grain", "SC", "<StartCriteria version=\"0.2\"/>");
    g = replaced(g, "ExtModulators",
        "<ExtModulators><VmSS_ExtMod index=\"4\" version=\"0.1\"><V name=\"src\" value=\"1\"/>"
        "<ModTable version=\"0.3\"><V name=\"t0\" value=\"0\"/><V name=\"t127\" value=\"1\"/></ModTable>"
        "</VmSS_ExtMod></ExtModulators>");
    const std::string zones
        = "<Zones><VmSS_Zone index=\"2\" groupIdx=\"0\" version=\"0.1\">"
          "<Parameters><V name=\"k\" value=\"1\"/></Parameters>"
          "<Loops><Loop index=\"0\" version=\"0.1\"><V name=\"s\" value=\"5\"/></Loop></Loops>"
          "<Sample><V name=\"file\" value=\"a&amp;b.wav\"/></Sample></VmSS_Zone></Zones>";
    PatchLoader loader;
    RecordingHandler h;
    ASSERT_EQ(loader.loadPlainText(programText(join(g), zones, "7"), &h), PatchLoadResult::Loaded);
    const std::vector<std::string> expected = {
        "beginProgram 7 Piano 96",
        "module 2 0 Parameters 1",
        "module 2 24 VoiceGroup [0] [0.1] 1",
        "module 2 16 FXDelay [0.1] null",
        "module 2 17 FXChorus [0.1] null",
        "module 2 18 FXFlanger [0.1] null",
        "module 2 19 FXPhaser [0.1] null",
        "module 2 20 FXReverb [0.1] null",
        "beginGroup 3 G3 96",
        "module 0 0 Parameters 1",
        "module 0 4 PlayPosOffset [0.1] null",
        "module 0 5 LoopOffset [0.1] null",
        "module 0 1 SendLevels [0.1] 1",
        "module 0 8 StartCriteria [0] [0.2] null",
        "module 0 7 Grain [0.1] null",
        "module 0 6 Filter [0.1] null",
        "module 0 9 FXCompressor [0.1] null",
        "module 0 11 FXLoFi [0.1] null",
        "module 0 12 FXShaper [0.1] null",
        "module 0 13 FXStereo [0.1] null",
        "module 0 15 FXFilter [0.1] [0.0] null",
        "module 0 14 FXDistortion [0.1] null",
        "module 0 21 VmSS_IntMod [0] [0.1] [LFO] [1] [0.2] 2",
        "module 0 25 ModTable [0.3] 2",
        "module 0 22 VmSS_ExtMod [4] [0.1] 1",
        "endGroup",
        "beginZone 2 0 1",
        "module 1 0 Parameters 1",
        "module 1 3 Loop [0] [0.1] 1",
        "module 1 2 Sample 1",
        "endZone",
        "endProgram",
    };
    EXPECT_EQ(h.log, expected);
    // The modulator's values follow the slot's own; entities are decoded.
    ASSERT_EQ(h.lists.size(), expected.size() - 6);
    const ValueList& intMod = h.lists[20];
    ASSERT_EQ(intMod.size(), 2u);
    EXPECT_EQ(intMod[0], (ValuePair{"on", "yes"}));
    EXPECT_EQ(intMod[1], (ValuePair{"rate", "2.5"}));
    EXPECT_EQ(*h.lists.back().find("file"), "a&b.wav");
}

TEST(PatchGrammar, FullFilterJoinsInnerValuesAndVersion)
{
    const std::string text
        = "<?xml version=\"1.0\"?><VmSS_Preset version=\"0.50\"><FXFilter version=\"0.1\">"
          "<V name=\"a\" value=\"1\"/><Filter version=\"0.2\"><V name=\"b\" value=\"2\"/></Filter>"
          "</FXFilter></VmSS_Preset>";
    PatchLoader loader;
    RecordingHandler h;
    ASSERT_EQ(loader.loadPlainText(text, &h), PatchLoadResult::Loaded);
    EXPECT_EQ(h.log,
        (std::vector<std::string>{"beginPreset 80", "module 4 15 FXFilter [0.1] [0.2] 2", "endPreset"}));
}

// The lists of elements of one kind in a row reuse their slots: each element
// must get exactly its own lines, whether the one before had more, fewer or
// other lines, in the written layout or on one line, its inner element's
// lines joined after its own.
TEST(PatchGrammar, ElementsOfOneKindInARowGetOnlyTheirOwnLines)
{
    struct Lines {
        std::vector<std::pair<std::string, std::string>> outer, inner;
        std::string kind; // the modulator's element
    };
    const std::vector<Lines> table = {
        {{{"a", "1"}, {"b", "2"}}, {{"c", "3"}}, "LFO"},
        {{{"a", "1"}}, {{"c", "3"}, {"d", "4"}, {"e", "long text of more than sixteen bytes"}}, "Envelope"},
        {{{"a", "9"}, {"b", "2"}, {"x", "5"}}, {{"c", "33"}}, "LFO"},
        {{{"a", "1"}, {"b", "2"}}, {{"c", "3"}}, "Glide"},
        {{{"b", "1"}, {"a", ""}}, {{"d", "3"}, {"c", "4"}}, "LFO"},
    };
    const auto lines = [](const std::vector<std::pair<std::string, std::string>>& pairs, bool written) {
        std::string out;
        for (const auto& [name, value] : pairs)
            out += (written ? "\n    " : "") + ("<V name=\"" + name + "\" value=\"" + value + "\"/>");
        return out + (written ? "\n" : "");
    };
    std::string groups;
    for (std::size_t g = 0; g < table.size(); ++g) {
        const Lines& l = table[g];
        const bool written = g % 2 == 0;
        Parts parts = inserted(groupParts(static_cast<int>(g)), "FXDistortion", "FXFilter",
            "<FXFilter version=\"0.1\">" + lines(l.outer, written) + "<Filter version=\"0.2\">"
                + lines(l.inner, written) + "</Filter></FXFilter>");
        parts = replaced(parts, "IntModulators",
            "<IntModulators><VmSS_IntMod index=\"0\" version=\"0.1\">" + lines(l.outer, !written) + "<"
                + l.kind + " type=\"1\" version=\"0.2\">" + lines(l.inner, !written) + "</" + l.kind
                + "></VmSS_IntMod></IntModulators>");
        groups += join(parts);
    }
    for (const bool oneStep : {true, false}) {
        PatchLoader loader;
        loader.oneStepReads = oneStep;
        RecordingHandler h;
        ASSERT_EQ(loader.loadPlainText(programText(groups), &h), PatchLoadResult::Loaded);
        std::vector<ValueList> filters, mods;
        std::size_t module = 0;
        for (const std::string& entry : h.log) {
            if (entry.rfind("module", 0) != 0)
                continue;
            if (entry.find(" FXFilter ") != std::string::npos)
                filters.push_back(h.lists[module]);
            if (entry.find(" VmSS_IntMod ") != std::string::npos)
                mods.push_back(h.lists[module]);
            ++module;
        }
        ASSERT_EQ(filters.size(), table.size());
        ASSERT_EQ(mods.size(), table.size());
        for (std::size_t g = 0; g < table.size(); ++g) {
            std::vector<ValuePair> want;
            for (const auto& [name, value] : table[g].outer)
                want.push_back({name, value});
            for (const auto& [name, value] : table[g].inner)
                want.push_back({name, value});
            EXPECT_EQ(std::vector<ValuePair>(filters[g].begin(), filters[g].end()), want) << g << oneStep;
            EXPECT_EQ(std::vector<ValuePair>(mods[g].begin(), mods[g].end()), want) << g << oneStep;
        }
    }
}

TEST(PatchGrammar, KitActions)
{
    const std::string text
        = "<?xml version=\"1.0\"?>\n<ThudraPatch name=\"Kit\" volume=\"0.9\" version=\"1.0\">\n"
          "<SampleSlot index=\"2\" label=\"Kick\" pan=\"1\" pan=\"2\">\n"
          "<Sample file=\"k1.wav\" lowVelo=\"0\" highVelo=\"63\" layerVolume=\"1\"/>\n"
          "<Sample file=\"k2.wav\" lowVelo=\"64\" highVelo=\"127\" layerVolume=\"0.5\"></Sample>\n"
          "</SampleSlot>\n</ThudraPatch>\n";
    PatchLoader loader;
    RecordingHandler h;
    ASSERT_EQ(loader.loadPlainText(text, &h), PatchLoadResult::Loaded);
    EXPECT_EQ(h.log,
        (std::vector<std::string>{"beginKit Kit volume=0.9 256", "slot 2 label=Kick pan=1 pan=2",
            "sample k1.wav 0 63 1", "sample k2.wav 64 127 0.5", "endSlot", "endKit"}));
}

// The handler's actions with their values, then the result, the error and
// where it is, and the line count.
std::vector<std::string> traceOf(const RecordingHandler& h, PatchLoadResult r, const PatchLoader& loader)
{
    std::vector<std::string> out = h.log;
    for (const ValueList& list : h.lists)
        for (const ValuePair& p : list)
            out.push_back(p.name + "=" + p.value);
    out.push_back("result " + std::to_string(static_cast<int>(r)) + " error " + loader.errorMessage() + " at "
        + std::to_string(loader.errorLine()) + ":" + std::to_string(loader.errorColumn()) + " lines "
        + std::to_string(loader.lineCount()));
    return out;
}

// Everything a load tells: its result, the error and where it is, the line
// count, and every action with its values. The scanner reads the text in
// pieces of readBytes (the scanner's own default keeps its refill within the
// tests' texts).
// checkOnlyLines false makes the checking pass read value lines as the
// building pass does.
std::vector<std::string> loadTrace(const std::string& text, bool oneStepReads,
    std::size_t readBytes = PatchScanner::kReadLimit, bool checkOnlyLines = true)
{
    PatchLoader loader;
    loader.reportErrors = false;
    loader.oneStepReads = oneStepReads;
    loader.checkOnlyLines = checkOnlyLines;
    loader.scanReadBytes = readBytes;
    RecordingHandler h;
    const PatchLoadResult r = loader.loadPlainText(text, &h);
    std::vector<std::string> out = traceOf(h, r, loader);
    return out;
}

// The text as an instrument file: header and zlib body.
std::string instrumentImage(const std::string& text)
{
    unsigned char head[PatchFileHeader::kSize];
    PatchFileHeader::forWriting(PatchKind::Instrument, PatchFileHeader::kInstrumentVersion, 0, 0, 0)
        .toBytes(head);
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string image(reinterpret_cast<const char*>(head), sizeof head);
    image.resize(sizeof head + size);
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(image.data() + sizeof head), &size,
                  reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())),
        Z_OK);
    image.resize(sizeof head + size);
    return image;
}

// The same trace from a compressed body, inflated into pieces of pieceBytes;
// the checking pass keeps up to keepBytes of the text for the building pass.
// kept tells whether the building pass read the kept text.
std::vector<std::string> keptTrace(const std::string& image, std::size_t pieceBytes, std::size_t keepBytes,
    std::size_t readBytes, bool* kept = nullptr, bool checkOnlyLines = true)
{
    PatchLoader loader;
    loader.reportErrors = false;
    loader.checkOnlyLines = checkOnlyLines;
    loader.textPieceBytes = pieceBytes;
    loader.keepTextBytes = keepBytes;
    loader.scanReadBytes = readBytes;
    RecordingHandler h;
    const PatchLoadResult r = loader.loadPatchData(image.data(), image.size(), PatchKind::Instrument, &h);
    std::vector<std::string> out = traceOf(h, r, loader);
    if (kept != nullptr)
        *kept = loader.keptText();
    return out;
}

// A program in the written layout (indented, one element a line) with every
// form the one-step reads take or must leave to the tokens: blanks inside
// tags, long forms, entities, values at a keyword's prefix, a StartCriteria
// with and without its index.
std::string writtenProgram(int zones)
{
    Parts g = inserted(groupParts(1), "FXDistortion", "FXFilter",
        "<FXFilter version=\"0.1\">\n<V name=\"f\" value=\"1\"/>\n<Filter version=\"0.2\">\n"
        "<V name=\"cut\" value=\"3\"/>\n</Filter>\n</FXFilter>");
    g = inserted(g, "Grain", "GS",
        "<GroupStart>\n<StartCriteria index=\"0\" version=\"0.1\"/>\n<StartCriteria version=\"0.1\">\n"
        "<V name=\"key_min\" value=\"24\"/>\n</StartCriteria>\n</GroupStart>");
    g = replaced(g, "open", "<VmSS_Group index=\"1\" name=\"a &amp; b\" version = \"0.60\" >");
    g = replaced(g, "Parameters",
        "<Parameters >\n<V name=\"gain\" value=\"0.5\"></V>\n<V  name = \"pan\"\tvalue=\"x&lt;y\" />\n"
        "<V name=\"tune\" value=\"1\"/>\n</Parameters>");
    std::string z = "<Zones>\n";
    for (int i = 0; i < zones; ++i)
        z += "<VmSS_Zone index=\"" + std::to_string(i) + "\" groupIdx=\"1\" version=\"0.70\">\n<Parameters>\n"
            + "<V name=\"lowKey\" value=\"" + std::to_string(i % 128) + "\"/>\n"
            + "<V name=\"highKey\" value=\"" + std::to_string(i % 128) + "\"/>\n</Parameters>\n"
            + (i % 3 == 0
                    ? "<Loops>\n<Loop index=\"0\" version=\"0.1\">\n<V name=\"s\" value=\"5\"/>\n</Loop>\n"
                      "</Loops>\n"
                    : "<Loops/>\n")
            + "<Sample>\n<V name=\"file\" value=\"tone" + std::to_string(i) + ".wav\"/>\n</Sample>\n"
            + "</VmSS_Zone>\n";
    z += "</Zones>";
    std::string text = programText(join(g), z);
    // The writer's indentation: two spaces a level.
    std::string out;
    int level = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        const bool closing = line.starts_with("</");
        if (closing)
            --level;
        out += std::string(static_cast<std::size_t>(std::max(level, 0)) * 2, ' ') + line;
        if (!closing && line.starts_with("<") && !line.starts_with("<?") && !line.starts_with("<V ")
            && line.find("/>") == std::string::npos && line.find("</") == std::string::npos)
            ++level;
        at = end;
    }
    return out;
}

// Reading the common forms in one step changes nothing a load tells, on whole
// files and on damaged ones: the same actions and values, the same error at
// the same line and column.
TEST(PatchGrammar, OneStepReadsMatchTheTokenPath)
{
    const std::string small = writtenProgram(3);
    // Past the scanner's window of 32768 bytes, so forms meet its refill.
    const std::string large = writtenProgram(160);
    ASSERT_GT(large.size(), 40000u);
    const std::vector<std::string> whole = loadTrace(large, true);
    ASSERT_EQ(whole.back().substr(0, 8), "result 0") << whole.back();
    ASSERT_EQ(whole, loadTrace(large, false));
    // The window's size moves only where refills fall: the smallest the
    // scanner takes, odd sizes, and the loader's own large pieces.
    for (const std::size_t readBytes : {std::size_t{1}, std::size_t{100}, std::size_t{4097},
             PatchLoader::kScanReadBytes, std::size_t{1} << 30}) {
        EXPECT_EQ(whole, loadTrace(large, true, readBytes)) << readBytes;
        EXPECT_EQ(loadTrace(large.substr(0, large.size() - 1000), true),
            loadTrace(large.substr(0, large.size() - 1000), true, readBytes))
            << readBytes;
    }

    // The small text cut at every byte: the error at the end of the input
    // stands where the last token or blank before it left the scanner.
    std::vector<std::string> texts = {small, small + "<V"};
    // Deeper indentation (runs of 16 spaces and more) and line ends of two bytes.
    for (const char* feed : {"\n              ", "\r\n", "\n\t "}) {
        std::string t;
        for (const char c : small)
            t += c == '\n' ? std::string(feed) : std::string(1, c);
        texts.push_back(t);
        texts.push_back(t.substr(0, t.size() / 3));
    }
    for (std::size_t cut = 0; cut < small.size(); ++cut)
        texts.push_back(small.substr(0, cut));
    // Near misses where the parser decides which element comes (a longer or
    // shorter word, a blank after "<", another mark), and value lines that
    // start on the line of their tag or right after its indentation.
    static const std::pair<const char*, const char*> kNearMisses[] = {{"<GroupStart>", "<GroupStartX>"},
        {"<GroupStart>", "< GroupStart>"}, {"<GroupStart>", "<GroupStar>"}, {"<GroupStart>", "<?GroupStart>"},
        {"<Grain", "<GrainX"}, {"<Grain", "<Grai"}, {"<FXFilter", "<FXFilterX"}, {"<FXFilter", "<FXFilte"},
        {"<VmSS_Zone ", "<VmSS_ZoneX "}, {"<VmSS_Zone ", "<VmSS_Zon "}, {"<VmSS_Zone ", "</VmSS_Zone "},
        {"</Zones>", "</ Zones>"}, {"<Loop ", "<LoopX "}, {"<Loops/>", "<Loopsy/>"},
        {"<Parameters>\n", "<Parameters><V name=\"k\" value=\"2\"/>\n"},
        {"<Parameters>\n", "<Parameters>\n<V name=\"k\" value=\"2\"/><V name=\"l\" value=\"3\"/>\n"},
        {"<Filter version=\"0.2\">\n", "<Filter version=\"0.2\"> <V name=\"k\" value=\"a&amp;b\"/>\n"}};
    for (const auto& [from, to] : kNearMisses) {
        std::string t = small;
        const std::size_t at = t.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        texts.push_back(t.replace(at, std::strlen(from), to));
    }
    static const char* const kPieces[] = {"<", "</", ">", "/>", "/", "\"", "=", " ", "\n", "x", "V", "&amp;",
        "<V name=\"a\" value=\"1\"/>", "Parameters", "index=\"9\"", "\t"};
    std::mt19937 rng(20261214);
    for (int i = 0; i < 400; ++i) {
        const std::string& base = i % 4 == 0 ? large : small;
        std::string t = base;
        // Around the first refill of the large text, else anywhere.
        const std::size_t at = i % 4 == 0 ? 32768 - 64 + rng() % 128 : rng() % t.size();
        switch (rng() % 4) {
        case 0:
            t.erase(at, 1 + rng() % 3);
            break;
        case 1:
            t.insert(at, kPieces[rng() % std::size(kPieces)]);
            break;
        case 2:
            t[at] = kPieces[rng() % std::size(kPieces)][0];
            break;
        default:
            t.resize(at);
            break;
        }
        texts.push_back(std::move(t));
    }
    int failed = 0;
    for (const std::string& text : texts) {
        const std::vector<std::string> fast = loadTrace(text, true);
        failed += fast.back().substr(0, 8) != "result 0";
        ASSERT_EQ(fast, loadTrace(text, false)) << text.substr(0, 300);
        ASSERT_EQ(fast, loadTrace(text, true, PatchScanner::kReadLimit, false)) << text.substr(0, 300);
    }
    EXPECT_GT(failed, 1000) << "damaged texts were among the cases";
}

// The building pass reads the text the checking pass kept, in place across
// the seams between its pieces; a body past the bound goes round a ring of
// pieces in both passes instead (from its start, or once the bound is
// reached mid-pass). Every way tells what the plain text tells: the same
// actions, values, error, line, column and line count.
TEST(PatchGrammar, KeptTextReadsLikeThePlainText)
{
    const std::string large = writtenProgram(160);
    std::vector<std::string> texts = {large, large.substr(0, large.size() - 1000), large.substr(0, 5000)};
    std::mt19937 rng(20261215);
    for (int i = 0; i < 40; ++i) {
        std::string t = large;
        const std::size_t at = rng() % t.size();
        if (i % 2 == 0)
            t.erase(at, 1 + rng() % 3);
        else
            t.insert(at, i % 4 == 1 ? "<" : "\"");
        texts.push_back(std::move(t));
    }
    struct Way {
        std::size_t pieceBytes, keepBytes, readBytes;
        bool keeps; // the whole large text
    };
    static const Way kWays[] = {
        {PatchLoader::kTextPieceBytes, PatchLoader::kKeepTextBytes, PatchLoader::kScanReadBytes, true},
        {64, std::size_t{1} << 30, 1, true}, // a seam every 64 bytes
        {4097, std::size_t{1} << 30, 1000, true},
        {1000, 20000, 300, false}, // kept for a while, then the ring
        {64, 0, 100, false}, // the ring from the start
        {4096, 4096, 4096, false},
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::vector<std::string> plain = loadTrace(texts[i], true);
        ASSERT_EQ(plain, loadTrace(texts[i], true, PatchScanner::kReadLimit, false)) << i;
        const std::string image = instrumentImage(texts[i]);
        for (const Way& w : kWays) {
            bool kept = false;
            ASSERT_EQ(plain, keptTrace(image, w.pieceBytes, w.keepBytes, w.readBytes, &kept))
                << i << " " << w.pieceBytes << " " << w.keepBytes;
            if (i == 0) {
                EXPECT_EQ(kept, w.keeps) << w.pieceBytes << " " << w.keepBytes;
            }
        }
    }
}

// The checking pass tests written value lines without reading them; a damaged
// line must stop it where the full reading stops, with the same error, line,
// column and line count, wherever the line falls in the scanner's window or
// the kept pieces.
TEST(PatchGrammar, CheckedValueLinesFindTheDamageTheReadingFinds)
{
    struct Case {
        const char* line; // replaces one written zone value line
        bool fails;
    };
    const std::string longValue(PatchScanner::kValueLimit, 'x');
    const std::string longLine = "<V name=\"k\" value=\"" + longValue + "\"/>";
    const std::string zero("<V name=\"k\" value=\"a\0b\"/>", 25);
    const Case kCases[] = {
        {"<V name=\"k\" value=\"1/>", true}, // the value's quote not closed
        {"<V name=\"k value=\"1\"/>", true}, // the name's quote not closed
        {"<V name=\"k\" value=\"1\"", true}, // cut before "/>"
        {"<V name=\"k\" value=\"1\"/", true},
        {"<V name=\"k\" val", true}, // cut in the middle
        {"<V name=\"k\"value=\"1\"/>", false}, // no blank between: the tokens take it
        {"<V name=\"k\" value=\"a&bogus;b\"/>", false}, // an unknown escape stays text
        {"<V name=\"k\" value=\"a&#12b\"/>", false},
        {"<V name=\"k\" value=\"a\nb\"/>", false}, // a line feed inside the value
        {"<V name=\"k\" value=\"1\"/><V", true},
        {"<V name=\"k\" value=\"1\"/ >", true},
        {"<V name=\"\" value=\"\"/>", false},
        {"                  <V name=\"k\" value=\"1\"/>", false}, // 16 spaces and more
        {"<V  name=\"k\" value=\"1\"/>", false},
        {"<V name=\"k\" value=\"1\">", true}, // an element left open
        {"<V name=\"k\" value=\"1\"></V>", false},
        {"<Vx name=\"k\" value=\"1\"/>", true},
        {"<V name=\"k\" value=\"1\" x=\"2\"/>", true},
        {"<V name='k' value=\"1\"/>", true},
    };
    std::vector<std::string> lines;
    std::vector<bool> fails;
    for (const Case& c : kCases) {
        lines.push_back(c.line);
        fails.push_back(c.fails);
    }
    lines.push_back(zero); // a zero byte inside a value is text
    fails.push_back(false);
    lines.push_back(longLine); // a value at the scanner's limit: no error
    fails.push_back(false);
    lines.push_back(longLine.substr(0, longLine.size() - 3)); // and cut
    fails.push_back(true);

    const std::string base = writtenProgram(40);
    const std::string target = "<V name=\"highKey\" value=\"30\"/>";
    const std::size_t at = base.find(target);
    ASSERT_NE(at, std::string::npos);
    ASSERT_GT(at, 4096u);
    // The line before moves the damaged one across the borders of 64-byte
    // and 4 KiB pieces and of the scanner's reads.
    const std::string before = "<V name=\"lowKey\" value=\"30\"/>";
    const std::size_t beforeAt = base.rfind(before, at);
    ASSERT_NE(beforeAt, std::string::npos);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (std::size_t shift = 0; shift < 64; shift += 7) {
            std::string text = base;
            text.replace(at, target.size(), lines[i]);
            text.insert(beforeAt + before.size() - 4, std::string(shift, '0'));
            // The damaged line as the text's last one as well.
            const std::string texts[] = {text, text.substr(0, at + shift + lines[i].size())};
            for (const std::string& t : texts) {
                const std::vector<std::string> full = loadTrace(t, true, PatchScanner::kReadLimit, false);
                if (&t == &texts[0]) {
                    EXPECT_EQ(full.back().substr(0, 8) != "result 0", fails[i]) << i << " " << full.back();
                }
                EXPECT_EQ(full, loadTrace(t, false)) << i << " " << shift;
                EXPECT_EQ(full, loadTrace(t, true)) << i << " " << shift;
                EXPECT_EQ(full, loadTrace(t, true, 1)) << i << " " << shift;
                if (t.find('\0') != std::string::npos)
                    continue; // the compressed reading tells of damage there
                const std::string image = instrumentImage(t);
                for (const std::size_t piece : {std::size_t{64}, std::size_t{4096}}) {
                    EXPECT_EQ(full, keptTrace(image, piece, std::size_t{1} << 30, 4096)) << i << " " << piece;
                    EXPECT_EQ(full, keptTrace(image, piece, 0, 100)) << i << " " << piece;
                }
            }
        }
    }
}

// Every byte value, in a name or a value of a written line, in each 16-byte
// step in which the checking pass tests a line, is judged as the token reading
// judges it: a quote, an ampersand (here the start of an entity) or a line
// feed ends the plain text there, any other byte belongs to it.
TEST(PatchGrammar, CheckedValueLinesJudgeEveryByteAsTheReadingDoes)
{
    const std::string base = writtenProgram(4);
    const std::string target = "<V name=\"highKey\" value=\"2\"/>";
    const std::size_t at = base.find(target);
    ASSERT_NE(at, std::string::npos);
    const std::size_t feed = base.rfind('\n', at);
    ASSERT_NE(feed, std::string::npos);
    const std::string name(10, 'n'), value(22, 'v');
    const std::string line = "<V name=\"" + name + "\" value=\"" + value + "\"/>";
    // Offsets from the line feed: the line and the next line feed lie within
    // the 64 bytes tested at once, the name in their first half, the value in
    // their second; the probes fall in each of its 16-byte steps but the
    // first (which holds the indentation and the opening).
    const std::size_t nameAt = 9, valueAt = nameAt + name.size() + 9;
    const std::size_t indent = at - feed;
    ASSERT_LT(indent + line.size(), 64u);
    ASSERT_LT(indent + nameAt + name.size(), 32u);
    ASSERT_GE(indent + valueAt, 32u);
    std::vector<std::size_t> offsets; // in the line; "lt;" follows each
    for (const std::size_t i : {std::size_t{0}, name.size() - 4})
        offsets.push_back(nameAt + i);
    for (const std::size_t i : {std::size_t{0}, std::size_t{10}, std::size_t{11}, value.size() - 4})
        offsets.push_back(valueAt + i);
    for (const std::size_t offset : offsets) {
        int refused = 0, plain = 0;
        for (int b = 0; b < 256; ++b) {
            std::string probe = line;
            probe.replace(offset, 4, std::string(1, static_cast<char>(b)) + "lt;");
            std::string text = base;
            text.replace(at, target.size(), probe);
            const std::vector<std::string> reading = loadTrace(text, false);
            refused += reading.back().substr(0, 8) != "result 0";
            plain += std::any_of(reading.begin(), reading.end(),
                [](const std::string& s) { return s.find("lt;") != std::string::npos; });
            EXPECT_EQ(loadTrace(text, true), reading) << b << " at " << offset;
            EXPECT_EQ(loadTrace(text, true, PatchScanner::kReadLimit, false), reading)
                << b << " at " << offset;
        }
        // Only a quote refuses the line; only an ampersand makes an entity
        // of the "lt;" after it.
        EXPECT_EQ(refused, 1) << offset;
        EXPECT_EQ(plain, 254) << offset;
    }
}

// A flood refused by the checking pass keeps no more of the body's text than
// it had read when it failed: the rest of the body is only read through (for
// its check value), so a flood three times as long takes no more memory.
// Small pieces make every kept piece an allocation of its own.
TEST(PatchGrammar, ARefusedFloodKeepsNoMoreOfTheText)
{
    const auto allocationsFor = [](std::size_t lines) {
        std::string values;
        for (std::size_t i = 0; i < lines; ++i)
            values += "\n  <V name=\"a\" value=\"1\"/>";
        const std::string image = instrumentImage(programText(
            join(replaced(groupParts(), "Parameters", "<Parameters>" + values + "\n</Parameters>"))));
        PatchLoader loader;
        loader.reportErrors = false;
        loader.textPieceBytes = 4096;
        RecordingHandler h;
        testsupport::startCountingAllocations();
        const PatchLoadResult r = loader.loadPatchData(image.data(), image.size(), PatchKind::Instrument, &h);
        const std::uint64_t n = testsupport::stopCountingAllocations();
        EXPECT_EQ(r, PatchLoadResult::ParseFailed) << lines;
        EXPECT_EQ(loader.errorMessage(), "too many values in one element") << lines;
        return n;
    };
    const std::uint64_t once = allocationsFor(2 * PatchLoader::kMostValueLines);
    const std::uint64_t thrice = allocationsFor(6 * PatchLoader::kMostValueLines);
    std::printf("allocations while refusing: %llu, three times the flood: %llu\n",
        static_cast<unsigned long long>(once), static_cast<unsigned long long>(thrice));
    EXPECT_LE(thrice, once + 4);
}

} // namespace
