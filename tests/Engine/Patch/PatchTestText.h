// Patch texts for the tests: a program built from named parts, so a case can
// drop or replace one part, and a handler that records every action.
#pragma once

#include "Engine/Patch/PatchElements.h"
#include "Engine/Patch/PatchScanner.h"

#include <map>
#include <string>
#include <vector>

namespace zorvik::test {

/// The parts of a group in their order; a test may erase or replace any.
inline std::vector<std::pair<std::string, std::string>> groupParts(int index = 0)
{
    // A vector keeps the parts in file order, which a map would sort by name. The first string is
    // only a label to find a part by and never reaches the text. The index goes into two
    // attributes: groupParts(2) opens with index 2 and name G2.
    return {
        {"open",
            "<VmSS_Group index=\"" + std::to_string(index) + "\" name=\"G" + std::to_string(index)
                + "\" version=\"0.60\">"},
        {"Parameters", "<Parameters>\n<V name=\"gain\" value=\"0.5\"/>\n</Parameters>"},
        {"PlayPosOffset", "<PlayPosOffset version=\"0.1\"/>"},
        {"LoopOffset", "<LoopOffset version=\"0.1\"></LoopOffset>"},
        {"SendLevels", "<SendLevels version=\"0.1\">\n<V name=\"send0\" value=\"1\"/>\n</SendLevels>"},
        {"Grain", "<Grain version=\"0.1\"/>"},
        {"Filter", "<Filter version=\"0.1\"/>"},
        {"FXCompressor", "<FXCompressor version=\"0.1\"/>"},
        {"FXLoFi", "<FXLoFi version=\"0.1\"/>"},
        {"FXShaper", "<FXShaper version=\"0.1\"/>"},
        {"FXStereo", "<FXStereo version=\"0.1\"/>"},
        {"FXDistortion", "<FXDistortion version=\"0.1\"/>"},
        {"IntModulators",
            "<IntModulators>\n<VmSS_IntMod index=\"0\" version=\"0.1\">\n<V name=\"on\" value=\"yes\"/>\n"
            "<LFO type=\"1\" version=\"0.2\">\n<V name=\"rate\" value=\"2.5\"/>\n</LFO>\n</VmSS_IntMod>\n"
            "</IntModulators>"},
        {"ExtModulators", "<ExtModulators/>"},
        {"close", "</VmSS_Group>"},
    };
}

// Drops the labels and ends each text with a newline, in list order. An empty list gives an empty
// string, so the program then has a Groups element with nothing in it.
inline std::string join(const std::vector<std::pair<std::string, std::string>>& parts)
{
    std::string out;
    for (const auto& [name, text] : parts)
        out += text + "\n";
    return out;
}

// The arguments are spliced in unchecked and unescaped, so a case can pass malformed text.
// `groups` must bring its own line ends, as join() gives them; `zones` is the whole element, not
// just its content. `index` is a string, so it need not be a number.
inline std::string programText(
    const std::string& groups, const std::string& zones = "<Zones/>", const std::string& index = "0")
{
    return "<?xml version=\"1.0\"?>\n<VmSS_Program index=\"" + index
        + "\" name=\"Piano\" version=\"0.60\">\n"
          "<Parameters>\n<V name=\"volume\" value=\"0.8\"/>\n</Parameters>\n"
          "<Polyphony>\n<VoiceGroup index=\"0\" version=\"0.1\">\n<V name=\"voices\" "
          "value=\"16\"/>\n</VoiceGroup>\n"
          "</Polyphony>\n"
          "<FXDelay version=\"0.1\"/>\n<FXChorus version=\"0.1\"/>\n<FXFlanger version=\"0.1\"/>\n"
          "<FXPhaser version=\"0.1\"/>\n<FXReverb version=\"0.1\"/>\n"
          "<Groups>\n"
        + groups + "</Groups>\n" + zones + "\n</VmSS_Program>\n";
}

/// Records every action as one line of text.
class RecordingHandler : public PatchElementHandler {
public:
    std::vector<std::string> log;
    // One copy of the values for each moduleElement call. Entry i belongs to the i-th "module"
    // line, not to log[i], since the other actions add to the log alone.
    std::vector<ValueList> lists;

    void beginBank(std::string_view name, std::uint16_t version) override
    {
        log.push_back("beginBank " + std::string(name) + " " + std::to_string(version));
    }
    void endBank() override { log.push_back("endBank"); }
    void beginProgram(std::int32_t index, std::string_view name, std::uint16_t version) override
    {
        log.push_back("beginProgram " + std::to_string(index) + " " + std::string(name) + " "
            + std::to_string(version));
    }
    void endProgram() override { log.push_back("endProgram"); }
    void beginGroup(std::int32_t index, std::string_view name, std::uint16_t version) override
    {
        log.push_back(
            "beginGroup " + std::to_string(index) + " " + std::string(name) + " " + std::to_string(version));
    }
    void endGroup() override { log.push_back("endGroup"); }
    void beginZone(std::int32_t index, std::int32_t groupIdx, std::uint16_t version) override
    {
        log.push_back("beginZone " + std::to_string(index) + " " + std::to_string(groupIdx) + " "
            + std::to_string(version));
    }
    void endZone() override { log.push_back("endZone"); }
    void beginPreset(std::uint16_t version) override
    {
        log.push_back("beginPreset " + std::to_string(version));
    }
    void endPreset() override { log.push_back("endPreset"); }
    void moduleElement(const PatchModuleElement& e) override
    {
        // Level and tag appear as their enum numbers, so renumbering either enum changes the lines
        // a test must expect.
        std::string line = "module " + std::to_string(static_cast<int>(e.level)) + " "
            + std::to_string(static_cast<int>(e.tag)) + " " + std::string(patchKeywordText(e.element));
        for (const std::string& a : e.attributes)
            line += " [" + a + "]";
        // Null and empty read differently: a null pointer ends the line with "null", an empty list
        // with 0, a list of two values with 2.
        line += e.values != nullptr ? " " + std::to_string(e.values->size()) : " null";
        log.push_back(line);
        // Null is stored as an empty list to keep `lists` in step with the module lines; only the
        // log tells the two apart.
        lists.push_back(e.values != nullptr ? *e.values : ValueList{});
    }
    void beginKit(
        std::string_view name, bool hasVolume, std::string_view volume, std::uint16_t version) override
    {
        // The volume is written only if hasVolume is set, so a kit without one differs from a kit
        // whose volume is empty, which logs a bare "volume=".
        log.push_back("beginKit " + std::string(name) + (hasVolume ? " volume=" + std::string(volume) : "")
            + " " + std::to_string(version));
    }
    void endKit() override { log.push_back("endKit"); }
    void beginKitSlot(std::int32_t index, const ValueList& attributes) override
    {
        std::string line = "slot " + std::to_string(index);
        for (const ValuePair& p : attributes)
            line += " " + p.name + "=" + p.value;
        log.push_back(line);
    }
    // Logged as "endSlot", not under the method's name, to match the "slot" line that opens it.
    void endKitSlot() override { log.push_back("endSlot"); }
    void kitSample(
        std::string_view file, std::string_view lo, std::string_view hi, std::string_view vol) override
    {
        // The texts are logged unparsed; an empty one still takes its place and leaves two spaces
        // in a row.
        log.push_back("sample " + std::string(file) + " " + std::string(lo) + " " + std::string(hi) + " "
            + std::string(vol));
    }
};

} // namespace zorvik::test
