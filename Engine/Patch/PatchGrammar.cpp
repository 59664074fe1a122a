/*
 * Parses patch text by recursive descent, one method per element, and turns it into calls on the
 * loader's element handler. Each method asks the scanner to read a common tag form in one step and
 * falls back to a lookahead of two tokens for other forms and for errors. Attribute texts go onto
 * the loader's pending stack and value lines into reused lists; both reach the handler when the
 * element is complete. Without a handler the same code only checks the syntax. A syntax error
 * leaves by exception to run(), which reports it and returns 1.
 */
#include "Engine/Patch/PatchGrammar.h"

#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchNumbers.h"
#include "Engine/Patch/PatchScanner.h"

#include <string>

namespace zorvik {

namespace {

namespace K = PatchKeyword;
namespace T = PatchToken;

// Carries nothing: fail() leaves the position and the message in the parser, where run() picks
// them up.
struct SyntaxError { };

// Holds the lookahead, the reused lists and the error position for one pass over one text. The
// scanner and the loader belong to the caller and must outlive it.
class Parser {
public:
    Parser(PatchScanner& scanner, PatchLoader& loader)
        : m_scanner(scanner)
        , m_loader(loader)
    {
    }

    int run()
    {
        // A throw leaves the element methods midway, so the end actions of elements still open are
        // not called.
        try {
            document();
            return 0;
        } catch (const SyntaxError&) {
            m_loader.reportParseError(m_errorText, m_errorLine, m_errorColumn);
            // The rest of the input is read and dropped, so the scanner stands at its end on this
            // path as well.
            while (m_scanner.next() != T::End) { }
            return 1;
        }
    }

private:
    // A String token's text stays in the scanner, which keeps the last two
    // (the lookahead is two tokens); takers copy what they keep.
    struct Token {
        int code = T::End;
        // A view into the scanner's storage, set for String tokens only and empty for others.
        std::string_view text;
        std::int64_t line = 1;
        std::int64_t column = 1;
    };

    PatchScanner& m_scanner;
    PatchLoader& m_loader;
    Token m_look[2];
    // Reading straight from the scanner is right only at 0: it already stands behind the held
    // tokens, so a direct read would overtake them. valueLine has the one exception, reading on
    // behind a held "<" V.
    int m_count = 0; // tokens held in m_look
    /// One list per element kind, and one per kind of inner element (the
    /// Filter in an FXFilter, a modulator's own element), kept for their
    /// storage: an element's lines are copied into the slots that held the
    /// lines of the last element of its kind, which mostly have the same
    /// names and often the same values, so most lines copy nothing.
    static constexpr std::size_t kKinds = T::LastKeyword - T::FirstKeyword + 1;
    // The first kKinds lists serve the elements themselves, the second kKinds the inner ones. The
    // vector is never resized, so references from listOf stay valid.
    std::vector<ValueList> m_kindLists = std::vector<ValueList>(2 * kKinds);
    std::int64_t m_errorLine = 0;
    std::int64_t m_errorColumn = 0;
    // Stays at this text unless countLines names a more exact reason before it fails.
    const char* m_errorText = "parse error";

    // ---- tokens --------------------------------------------------------------
    void fill(int n)
    {
        // n may be 1 or 2, the size of m_look; tokens already held are kept and only the missing
        // ones are scanned.
        while (m_count < n) {
            Token& t = m_look[m_count++];
            t.code = m_scanner.next();
            t.line = m_scanner.tokenLine();
            t.column = m_scanner.column();
            t.text = t.code == T::String ? m_scanner.text() : std::string_view{};
        }
    }
    int peek(int i = 0)
    {
        // Looking ahead leaves the tokens held, which turns off the one-step reads until they are
        // shifted.
        fill(i + 1);
        return m_look[i].code;
    }
    void shift()
    {
        fill(1);
        // The second token moves to the front, so m_look[0] is the next one again.
        if (m_count == 2)
            std::swap(m_look[0], m_look[1]);
        --m_count;
    }
    [[noreturn]] void fail()
    {
        // The position reported is that of the next token not yet taken; it is scanned here if
        // none is held.
        fill(1);
        m_errorLine = m_look[0].line;
        m_errorColumn = m_look[0].column;
        throw SyntaxError{};
    }
    void expect(int code)
    {
        // The token is not shifted on a mismatch, so fail() finds the offending one in front.
        if (peek() != code)
            fail();
        shift();
    }
    /// The String token's text; valid until the next String token is scanned.
    std::string_view takeString()
    {
        if (peek() != T::String)
            fail();
        // Taken before shift(), which may move another token into m_look[0].
        const std::string_view s = m_look[0].text;
        shift();
        return s;
    }
    /// The next element's keyword when the input stands at "<" keyword.
    int nextElement() { return peek() == T::TagOpen ? peek(1) : 0; }
    bool atEndTag()
    {
        // The direct question keeps m_count at 0, so a closing tag that follows can still be read
        // in one step.
        return m_count == 0 && m_scanner.oneStepReads ? m_scanner.atEndTagOpen() : peek() == T::EndTagOpen;
    }

    // The common tag forms are read by the scanner in one step while no
    // token is held; any other form, and every error, goes through the tokens.
    /// Whether the next element is that one ("<" element).
    bool atElement(int element)
    {
        if (m_count == 0) {
            // The scanner can answer yes, no or neither. When both questions fail, the form is an
            // uncommon one and the tokens decide, leaving up to two of them held.
            if (m_scanner.atOpenTag(element))
                return true;
            if (m_scanner.notAtOpenTag(element))
                return false;
        }
        return nextElement() == element;
    }
    /// "<" element.
    void openTag(int element)
    {
        // The fallback reads the same tag again from its "<", so it relies on a failed one-step
        // read leaving the input where it was. The other one-step reads below rely on the same.
        if (m_count == 0 && m_scanner.openTag(element))
            return;
        expect(T::TagOpen);
        expect(element);
    }
    /// ">".
    void tagEnd()
    {
        if (m_count == 0 && m_scanner.mark(T::TagEnd))
            return;
        expect(T::TagEnd);
    }
    /// Reads a "/>" when it comes next.
    bool emptyEnd()
    {
        if (m_count == 0 && m_scanner.mark(T::EmptyEnd))
            return true;
        if (peek() != T::EmptyEnd)
            return false;
        shift();
        return true;
    }

    /// The (cleared) list of an element of that keyword, or of an inner one.
    ValueList& listOf(int element, bool inner = false)
    {
        // The index is the distance from the first keyword: that keyword's own list is at 0 and
        // its inner list at kKinds. The code must therefore lie between FirstKeyword and
        // LastKeyword.
        ValueList& list
            = m_kindLists[static_cast<std::size_t>(element - T::FirstKeyword) + (inner ? kKinds : 0)];
        // Asking again for the same keyword empties the list handed out before, so a method must
        // be done with a list before it, or one it calls, asks for that kind again.
        list.clear();
        return list;
    }

    // ---- actions -------------------------------------------------------------
    PatchElementHandler* active() const
    {
        // Null both in the checking pass and after Cancel. Begin actions and module elements go
        // through here; most end actions ask the loader for its handler directly, so they still
        // arrive after Cancel.
        PatchElementHandler* h = m_loader.handler();
        return h != nullptr && !m_loader.cancelled() ? h : nullptr;
    }
    void push(std::string_view text)
    {
        // Texts are still pushed after Cancel, so each element has to take them off or clear them
        // even when it calls no action.
        if (m_loader.handler() != nullptr)
            m_loader.makeString(text);
    }
    /// name = "text", pushed.
    void attribute(int name)
    {
        // Both paths accept one fixed name, so the order in which the callers ask for attributes
        // is the order the grammar demands.
        if (m_count == 0) {
            std::string_view text;
            if (m_scanner.attribute(name, text)) {
                push(text);
                return;
            }
        }
        expect(name);
        expect('=');
        push(takeString());
    }
    /// The texts pushed since mark, in document order, taken off the stack.
    /// Kept for its storage: the attributes of one module element at a time.
    std::vector<std::string> m_attributes;
    void moduleAction(
        ElementLevel level, ModuleTag tag, int element, std::size_t mark, const ValueList* values)
    {
        // Comes before the question for a handler: the stack has to return to mark after Cancel
        // too, or the next element would find these texts.
        m_loader.takePending(mark, m_attributes);
        if (PatchElementHandler* h = active())
            h->moduleElement(PatchModuleElement{level, tag, element, m_attributes, values});
    }

    // ---- value lines -----------------------------------------------------------
    void appendPair(ValueList& list, std::string name, std::string value)
    {
        // After Cancel the line still counts as one pair, but both its texts are the loader's
        // abort mark.
        if (m_loader.handler() != nullptr) {
            if (m_loader.cancelled())
                list.append({PatchLoader::kAborted, PatchLoader::kAborted});
            else
                list.append({std::move(name), std::move(value)});
        }
    }
    /// A line read in one step; the checking pass keeps no text.
    void takePair(ValueList& list, std::string_view name, std::string_view value)
    {
        if (m_loader.handler() == nullptr)
            return;
        if (m_loader.cancelled())
            list.append(PatchLoader::kAborted, PatchLoader::kAborted);
        else
            list.append(name, value);
    }
    /// One `V` line.
    void valueLine(ValueList& list)
    {
        // The common line, "<V name=... value=.../>" with plain values, is
        // read in one step; any other form goes through the tokens.
        if (peek() == T::TagOpen && peek(1) == K::V) {
            // The scanner has already given out "<" and V, so plainValueLine reads only what
            // follows them.
            std::string_view name, value;
            if (m_scanner.plainValueLine(name, value)) {
                // The two held tokens belong to the line just read and are dropped with it. If the
                // read fails they stay, and openTag below takes them.
                m_count = 0;
                takePair(list, name, value);
                return;
            }
        }
        openTag(K::V);
        // The checking pass keeps no text.
        const bool keep = m_loader.handler() != nullptr && !m_loader.cancelled();
        // Here the name must come before the value; a line with the two reversed fails.
        expect(K::name);
        expect('=');
        std::string name;
        if (keep)
            name.assign(takeString());
        else
            takeString();
        expect(K::value);
        expect('=');
        std::string value;
        if (keep)
            value.assign(takeString());
        else
            takeString();
        // The long form is accepted as well, but only empty: "></V>" with nothing between.
        if (!emptyEnd()) {
            tagEnd();
            expect(T::EndTagOpen);
            expect(K::V);
            tagEnd();
        }
        appendPair(list, std::move(name), std::move(value));
    }
    /// Takes the lines the scanner reads in one loop.
    struct ListTaker : PlainValueTaker {
        // Both the scanner's base class and take() work on the same ValueList: list points at the
        // object that target refers to.
        Parser& parser;
        ValueList& target;
        ListTaker(Parser& p, ValueList& l)
            : parser(p)
            , target(l)
        {
            // The checking pass keeps no text; after Cancel take marks
            // each line aborted.
            keepsLines = p.m_loader.handler() != nullptr;
            // The address of the cancel flag is handed over, not its value, so a Cancel that comes
            // while the loop runs can still be noticed.
            if (keepsLines) {
                list = &l;
                takeInstead = &p.m_loader.cancelFlag();
            }
        }
        void take(std::string_view name, std::string_view value) override
        {
            parser.takePair(target, name, value);
        }
    };
    /// Refuses an element past PatchLoader::kMostValueLines lines: a flood
    /// of valid lines would otherwise be built whole.
    void countLines(std::size_t& lines, std::size_t more)
    {
        // Exactly kMostValueLines lines pass and one more fails. The message is set before fail()
        // throws, so run() reports it in place of the general one.
        lines += more;
        if (lines > PatchLoader::kMostValueLines) {
            m_errorText = "too many values in one element";
            fail();
        }
    }
    /// V+ : one or more value lines.
    void values(ValueList& list)
    {
        // Stays true until one line has been read; it is what makes an element without lines an
        // error. The count in lines runs on across both ways of reading: 3 lines from the
        // scanner's loop and 2 single ones make 5.
        bool first = true;
        std::size_t lines = 0;
        if (m_count == 0 && m_scanner.oneStepReads) {
            ListTaker taker(*this, list);
            taker.most = PatchLoader::kMostValueLines;
            const std::size_t read = m_scanner.plainValueElements(taker);
            countLines(lines, read);
            if (read > 0) {
                // The usual end: the closing tag follows and no token is held, so closeTag can
                // take its short path.
                if (m_scanner.atEndTagOpen())
                    return;
                // The loop stopped before something other than a closing tag: a line in another
                // form, or a following element such as the Filter in an FXFilter. The loop below
                // tells them apart.
                first = false;
            }
        }
        // The continue below passes through this step, so first is cleared after a line read in
        // one step as well.
        for (;; first = false) {
            // Without lookahead the next plain line is read in one step.
            if (m_count == 0) {
                std::string_view name, value;
                if (m_scanner.plainValueElement(name, value)) {
                    countLines(lines, 1);
                    takePair(list, name, value);
                    continue;
                }
                if (!first && m_scanner.oneStepReads && m_scanner.atEndTagOpen())
                    return;
            }
            // On the first turn this test is skipped on purpose of V+: if no V stands here,
            // valueLine fails at that very token.
            if (!first && nextElement() != K::V)
                return;
            // Counted before the line is read, so the line over the limit is never added.
            countLines(lines, 1);
            valueLine(list);
        }
    }
    void closeTag(int element)
    {
        // One step, or the three tokens "</", keyword and ">".
        if (m_count == 0 && m_scanner.closeTag(element))
            return;
        expect(T::EndTagOpen);
        expect(element);
        tagEnd();
    }

    /// An element whose content is V+ only, full form only; attributes pushed.
    void valueElement(int element, std::initializer_list<int> attributes, ValueList& list)
    {
        // Values are appended, so the caller passes a list fresh from listOf. The short form fails
        // at tagEnd and an empty pair fails in values, which wants at least one line.
        openTag(element);
        for (int a : attributes)
            attribute(a);
        tagEnd();
        values(list);
        closeTag(element);
    }

    /// A module element with a version in all three forms, then its action.
    void module(int element, ElementLevel level, ModuleTag tag)
    {
        // Taken before the first attribute, so moduleAction lifts off exactly the texts of this
        // element and none of an enclosing one.
        const std::size_t mark = m_loader.pendingCount();
        openTag(element);
        // The index may be missing here. "0" is pushed in its place, so the handler finds index
        // and version at the same positions either way.
        if (element == K::StartCriteria) {
            std::string_view index;
            if (m_count == 0 && m_scanner.attribute(K::index, index))
                push(index);
            else if (peek() == K::index)
                attribute(K::index);
            else
                push("0");
        }
        attribute(K::version);
        // Stays null for "/>" and for an opening tag followed directly by its closing tag; the
        // handler sees no difference between the two.
        ValueList* list = nullptr;
        if (!emptyEnd()) {
            tagEnd();
            if (!atEndTag()) {
                list = &listOf(element);
                values(*list);
                // The inner Filter is required once FXFilter has lines of its own. Its lines are
                // joined behind them, so for a name found in both, ValueList::find returns the
                // inner value.
                if (element == K::FXFilter) {
                    ValueList& inner = listOf(K::Filter, true);
                    innerFilter(inner);
                    list->join(std::move(inner));
                }
            }
            closeTag(element);
        }
        // Keeps the attribute count at two: <FXFilter version="1.0"/> gives "1.0" and "0.0", while
        // the full form gives its own version and the inner one.
        if (element == K::FXFilter && list == nullptr)
            push("0.0");
        moduleAction(level, tag, element, mark, list);
    }

    /// The Filter inside a full FXFilter: its version is pushed; a Filter
    /// without values pushes nothing more (its version stands for the missing one).
    void innerFilter(ValueList& list)
    {
        openTag(K::Filter);
        attribute(K::version);
        if (emptyEnd())
            return;
        tagEnd();
        // For an empty pair the list simply stays empty; the join in module then adds nothing.
        if (!atEndTag())
            values(list);
        closeTag(K::Filter);
    }

    /// A container in all three forms whose entries are parsed by entry.
    template <typename Entry> void container(int element, int entryElement, Entry entry)
    {
        openTag(element);
        // The container itself causes no action, so an empty one leaves no trace at the handler.
        if (emptyEnd())
            return;
        tagEnd();
        if (atEndTag()) {
            closeTag(element);
            return;
        }
        // Past the two empty forms one entry is required: entry opens its own tag and fails if
        // another element stands here.
        do
            entry();
        while (atElement(entryElement));
        closeTag(element);
    }

    // ---- document --------------------------------------------------------------
    void document()
    {
        expect(T::DeclOpen);
        expect(K::xml);
        expect(K::version);
        expect('=');
        // Any version text is accepted; it is read and dropped.
        takeString();
        expect(T::DeclClose);
        // Looks at two tokens without taking them; the method chosen opens the same tag again from
        // the lookahead.
        switch (nextElement()) {
        case K::VmSS_Bank:
            bank();
            break;
        case K::VmSS_Program:
            program();
            break;
        case K::VmSS_Preset:
            preset();
            break;
        case K::ThudraPatch:
            kit();
            break;
        default:
            fail();
        }
        // Only one root element is allowed; anything behind it is an error.
        expect(T::End);
    }

    void bank()
    {
        openTag(K::VmSS_Bank);
        attribute(K::name);
        attribute(K::version);
        tagEnd();
        if (PatchElementHandler* h = active()) {
            // The stack gives back the last text first, so the version comes off before the name.
            const std::uint16_t version = m_loader.popVersion();
            std::string name;
            m_loader.popString(name);
            h->beginBank(name, version);
        } else {
            // Nobody pops the name and version on this path, so they are cleared before the
            // programs push theirs.
            m_loader.clearPending();
        }
        parameters(ElementLevel::Bank);
        // A bank may hold no program at all, unlike the do loops elsewhere that demand one entry.
        while (atElement(K::VmSS_Program))
            program();
        closeTag(K::VmSS_Bank);
        // Asks for the handler, not active(), so a cancelled load still gets its end action.
        // Programs, groups, zones and presets do likewise.
        if (PatchElementHandler* h = m_loader.handler())
            h->endBank();
    }

    void parameters(ElementLevel level)
    {
        ValueList& list = listOf(K::Parameters);
        valueElement(K::Parameters, {}, list);
        // No attribute was pushed, so the current count serves as the mark and the handler gets an
        // empty attribute list.
        moduleAction(level, ModuleTag::Parameters, K::Parameters, m_loader.pendingCount(), &list);
    }

    /// The opening tag of a program or group (index, name, version), then its
    /// begin action with the values taken back off the stack.
    void openIndexed(
        int element, void (PatchElementHandler::*begin)(std::int32_t, std::string_view, std::uint16_t))
    {
        openTag(element);
        attribute(K::index);
        attribute(K::name);
        attribute(K::version);
        tagEnd();
        // Without an active handler the three texts are not popped; the clearPending at the end of
        // program() or group() removes them. Marks taken in between lie above them.
        if (PatchElementHandler* h = active()) {
            // Pushed as index, name, version and therefore popped as version, name, index.
            const std::uint16_t version = m_loader.popVersion();
            std::string name;
            m_loader.popString(name);
            const std::int32_t index = m_loader.popInt();
            (h->*begin)(index, name, version);
        }
    }

    void program()
    {
        // The elements are read in one fixed order. Automation and the insert chain may be
        // missing; the others must be present, though a module or container may be empty.
        openIndexed(K::VmSS_Program, &PatchElementHandler::beginProgram);
        parameters(ElementLevel::Instrument);
        if (atElement(K::Automation))
            automation(ElementLevel::Automation);
        // Polyphony: VoiceGroup+, full form only.
        openTag(K::Polyphony);
        tagEnd();
        do {
            // A new mark and a cleared list for each VoiceGroup, so no attribute or line of the
            // one before reaches the next action.
            const std::size_t mark = m_loader.pendingCount();
            ValueList& list = listOf(K::VoiceGroup);
            valueElement(K::VoiceGroup, {K::index, K::version}, list);
            moduleAction(ElementLevel::Instrument, ModuleTag::VoiceGroup, K::VoiceGroup, mark, &list);
        } while (atElement(K::VoiceGroup));
        closeTag(K::Polyphony);
        module(K::FXDelay, ElementLevel::Instrument, ModuleTag::FXDelay);
        module(K::FXChorus, ElementLevel::Instrument, ModuleTag::FXChorus);
        module(K::FXFlanger, ElementLevel::Instrument, ModuleTag::FXFlanger);
        module(K::FXPhaser, ElementLevel::Instrument, ModuleTag::FXPhaser);
        module(K::FXReverb, ElementLevel::Instrument, ModuleTag::FXReverb);
        // The chain is recognised by its first element; once FXCompressor is there, the rest of
        // the chain is required, with FXInverter alone optional.
        if (atElement(K::FXCompressor))
            insertChain(ElementLevel::Instrument, true);
        // Groups are read before zones, so every group has had its begin and end action before a
        // zone names one by groupIdx.
        container(K::Groups, K::VmSS_Group, [this] { group(); });
        container(K::Zones, K::VmSS_Zone, [this] { zone(); });
        closeTag(K::VmSS_Program);
        if (PatchElementHandler* h = m_loader.handler())
            h->endProgram();
        m_loader.clearPending();
    }

    /// FXCompressor [FXInverter] FXLoFi FXShaper FXStereo FXFilter FXDistortion;
    /// in a group FXFilter is optional.
    void insertChain(ElementLevel level, bool filterRequired)
    {
        module(K::FXCompressor, level, ModuleTag::FXCompressor);
        if (atElement(K::FXInverter))
            module(K::FXInverter, level, ModuleTag::FXInverter);
        module(K::FXLoFi, level, ModuleTag::FXLoFi);
        module(K::FXShaper, level, ModuleTag::FXShaper);
        module(K::FXStereo, level, ModuleTag::FXStereo);
        // With filterRequired the look ahead is skipped, and module() itself fails when FXFilter
        // is missing.
        if (filterRequired || atElement(K::FXFilter))
            module(K::FXFilter, level, ModuleTag::FXFilter);
        module(K::FXDistortion, level, ModuleTag::FXDistortion);
    }

    void automation(ElementLevel level)
    {
        openTag(K::Automation);
        tagEnd();
        do {
            const std::size_t mark = m_loader.pendingCount();
            ValueList& list = listOf(K::AutObj);
            valueElement(K::AutObj, {K::version}, list);
            // Handed on under the Parameters tag; the element code AutObj tells it from real
            // Parameters. Program and group pass the same level, so a handler knows the owner only
            // from the begin action still open.
            moduleAction(level, ModuleTag::Parameters, K::AutObj, mark, &list);
        } while (atElement(K::AutObj));
        closeTag(K::Automation);
    }

    void group()
    {
        openIndexed(K::VmSS_Group, &PatchElementHandler::beginGroup);
        constexpr ElementLevel G = ElementLevel::Group;
        parameters(G);
        if (atElement(K::Automation))
            automation(ElementLevel::Automation);
        module(K::PlayPosOffset, G, ModuleTag::PlayPosOffset);
        module(K::LoopOffset, G, ModuleTag::LoopOffset);
        module(K::SendLevels, G, ModuleTag::SendLevels);
        // Three cases: one bare StartCriteria, a GroupStart around one or more of them, or
        // neither. The handler gets the same action for each criterion and is not told whether a
        // GroupStart enclosed it.
        if (atElement(K::StartCriteria)) {
            module(K::StartCriteria, G, ModuleTag::StartCriteria);
        } else if (atElement(K::GroupStart)) {
            openTag(K::GroupStart);
            tagEnd();
            do
                module(K::StartCriteria, G, ModuleTag::StartCriteria);
            while (atElement(K::StartCriteria));
            closeTag(K::GroupStart);
        }
        module(K::Grain, G, ModuleTag::Grain);
        module(K::Filter, G, ModuleTag::Filter);
        // In a group FXFilter may be left out, while the other modules of the chain are required
        // as in a program.
        insertChain(G, false);
        container(K::IntModulators, K::VmSS_IntMod, [this] { intMod(ElementLevel::Group); });
        container(K::ExtModulators, K::VmSS_ExtMod, [this] { extMod(); });
        // This container may be missing altogether; the two before it must be present, if only as
        // empty tags.
        if (atElement(K::StatModulators))
            container(K::StatModulators, K::VmSS_StatMod, [this] {
                const std::size_t mark = m_loader.pendingCount();
                ValueList& list = listOf(K::VmSS_StatMod);
                valueElement(K::VmSS_StatMod, {K::index, K::version}, list);
                moduleAction(ElementLevel::Group, ModuleTag::StatMod, K::VmSS_StatMod, mark, &list);
            });
        closeTag(K::VmSS_Group);
        if (PatchElementHandler* h = m_loader.handler())
            h->endGroup();
        // Empties the whole stack and not just this group's part. That works because program()
        // holds no mark across the call.
        m_loader.clearPending();
    }

    void intMod(ElementLevel level)
    {
        // The mark covers five texts by the end: index and version here, then the inner element's
        // keyword, its type and its version.
        const std::size_t mark = m_loader.pendingCount();
        openTag(K::VmSS_IntMod);
        attribute(K::index);
        attribute(K::version);
        tagEnd();
        ValueList& list = listOf(K::VmSS_IntMod);
        values(list);
        // The modulator's own element is required and must be one of the six kinds tested below;
        // the look ahead leaves its "<" and keyword held.
        const int kind = nextElement();
        if (kind != K::LFO && kind != K::Envelope && kind != K::Arpegg && kind != K::EnvFollow
            && kind != K::Glide && kind != K::XSync)
            fail();
        expect(T::TagOpen);
        // The keyword was already checked by the look ahead, so it is dropped without another
        // test.
        shift();
        push(patchKeywordText(kind));
        attribute(K::type);
        attribute(K::version);
        tagEnd();
        // A second list is needed because the outer lines are still held in list; the two become
        // one only after both closing tags.
        ValueList& inner = listOf(kind, true);
        values(inner);
        closeTag(kind);
        closeTag(K::VmSS_IntMod);
        // The inner lines go behind the outer ones, so for a name found in both, find returns the
        // inner value.
        list.join(std::move(inner));
        moduleAction(level, ModuleTag::IntMod, K::VmSS_IntMod, mark, &list);
    }

    void extMod()
    {
        const std::size_t mark = m_loader.pendingCount();
        openTag(K::VmSS_ExtMod);
        attribute(K::index);
        attribute(K::version);
        tagEnd();
        ValueList& list = listOf(K::VmSS_ExtMod);
        values(list);
        // The table's action comes before that of the modulator around it. The table's mark lies
        // above the modulator's two attributes: with those at 0 and 1, it takes only the version
        // at 2 and leaves them for the action below.
        if (atElement(K::ModTable))
            modTable();
        closeTag(K::VmSS_ExtMod);
        moduleAction(ElementLevel::Group, ModuleTag::ExtMod, K::VmSS_ExtMod, mark, &list);
    }

    void modTable()
    {
        const std::size_t mark = m_loader.pendingCount();
        ValueList& list = listOf(K::ModTable);
        valueElement(K::ModTable, {K::version}, list);
        moduleAction(ElementLevel::Group, ModuleTag::ModTable, K::ModTable, mark, &list);
    }

    void zone()
    {
        openTag(K::VmSS_Zone);
        attribute(K::index);
        attribute(K::groupIdx);
        attribute(K::version);
        tagEnd();
        if (PatchElementHandler* h = active()) {
            // Popped in reverse of the reading order index, groupIdx, version; swapping the two
            // popInt lines would exchange the zone's index and its group.
            const std::uint16_t version = m_loader.popVersion();
            const std::int32_t groupIdx = m_loader.popInt();
            const std::int32_t index = m_loader.popInt();
            h->beginZone(index, groupIdx, version);
        }
        parameters(ElementLevel::Zone);
        // Loops must be present but may be empty, and each Loop is handed on before the zone's
        // Sample.
        container(K::Loops, K::Loop, [this] {
            const std::size_t mark = m_loader.pendingCount();
            ValueList& list = listOf(K::Loop);
            valueElement(K::Loop, {K::index, K::version}, list);
            moduleAction(ElementLevel::Zone, ModuleTag::Loop, K::Loop, mark, &list);
        });
        ValueList& sample = listOf(K::Sample);
        valueElement(K::Sample, {}, sample);
        // Sample has no attributes, so the current count is the mark, as for Parameters.
        moduleAction(ElementLevel::Zone, ModuleTag::Sample, K::Sample, m_loader.pendingCount(), &sample);
        closeTag(K::VmSS_Zone);
        if (PatchElementHandler* h = m_loader.handler())
            h->endZone();
        m_loader.clearPending();
    }

    void preset()
    {
        openTag(K::VmSS_Preset);
        attribute(K::version);
        tagEnd();
        if (PatchElementHandler* h = active())
            h->beginPreset(m_loader.popVersion());
        constexpr ElementLevel P = ElementLevel::Preset;
        // A preset holds exactly one element. A second one fails at the closing tag below, and a
        // missing or unlisted one in the default case.
        const int element = nextElement();
        switch (element) {
        case K::FXCompressor:
            module(element, P, ModuleTag::FXCompressor);
            break;
        case K::FXInverter:
            module(element, P, ModuleTag::FXInverter);
            break;
        case K::FXLoFi:
            module(element, P, ModuleTag::FXLoFi);
            break;
        case K::FXShaper:
            module(element, P, ModuleTag::FXShaper);
            break;
        case K::FXStereo:
            module(element, P, ModuleTag::FXStereo);
            break;
        case K::FXFilter:
            module(element, P, ModuleTag::FXFilter);
            break;
        case K::FXDistortion:
            module(element, P, ModuleTag::FXDistortion);
            break;
        case K::FXDelay:
            module(element, P, ModuleTag::FXDelay);
            break;
        case K::FXChorus:
            module(element, P, ModuleTag::FXChorus);
            break;
        case K::FXFlanger:
            module(element, P, ModuleTag::FXFlanger);
            break;
        case K::FXPhaser:
            module(element, P, ModuleTag::FXPhaser);
            break;
        case K::FXReverb:
            module(element, P, ModuleTag::FXReverb);
            break;
        case K::Grain:
            module(element, P, ModuleTag::Grain);
            break;
        case K::Filter:
            module(element, P, ModuleTag::Filter);
            break;
        case K::VmSS_IntMod:
            intMod(P);
            break;
        case K::ModTable:
            modTable();
            break;
        default:
            fail();
        }
        closeTag(K::VmSS_Preset);
        if (PatchElementHandler* h = m_loader.handler())
            h->endPreset();
        // After Cancel the preset's version was never popped; it is dropped here.
        m_loader.clearPending();
    }

    // ---- drum kits -------------------------------------------------------------
    static bool isSlotAttribute(int code)
    {
        // Relies on the order of the keyword codes: the slot attributes lie between volume and
        // bitreduction, with SampleSlot the one exception among them. A keyword added inside that
        // range becomes a slot attribute.
        return (code >= K::volume && code <= K::bitreduction && code != K::SampleSlot);
    }

    void kit()
    {
        openTag(K::ThudraPatch);
        expect(K::name);
        expect('=');
        // Copied at once: up to three texts are read before beginKit, and the scanner keeps only
        // the last two. Kits use local strings like this one and not the pending stack, so nothing
        // has to be cleared at the end.
        std::string name(takeString());
        std::string volume;
        // Passed on separately, so the handler can tell a missing volume from an empty one.
        const bool hasVolume = peek() == K::volume;
        if (hasVolume) {
            shift();
            expect('=');
            volume = takeString();
        }
        expect(K::version);
        expect('=');
        const std::string version(takeString());
        tagEnd();
        if (PatchElementHandler* h = active())
            h->beginKit(name, hasVolume, volume, patchVersionWord(version));
        // A kit needs at least one slot, a slot at least one attribute besides its index, and at
        // least one Sample.
        do
            kitSlot();
        while (atElement(K::SampleSlot));
        closeTag(K::ThudraPatch);
        // Also after Cancel: the handler frees what it began.
        if (PatchElementHandler* h = m_loader.handler())
            h->endKit();
    }

    void kitSlot()
    {
        openTag(K::SampleSlot);
        expect(K::index);
        expect('=');
        const std::string index(takeString());
        // A fresh list for each slot, not one from listOf.
        ValueList attributes;
        // Unlike other attributes these may come in any order and may repeat; each is kept as a
        // pair of keyword text and value.
        do {
            const int code = peek();
            if (!isSlotAttribute(code))
                fail();
            shift();
            expect('=');
            attributes.append({std::string(patchKeywordText(code)), std::string(takeString())});
        } while (isSlotAttribute(peek()));
        tagEnd();
        if (PatchElementHandler* h = active())
            h->beginKitSlot(patchInt(index), attributes);
        do {
            openTag(K::Sample);
            std::string texts[4];
            // All four attributes are required, in this order.
            const int names[4] = {K::file, K::lowVelo, K::highVelo, K::layerVolume};
            for (int i = 0; i < 4; ++i) {
                expect(names[i]);
                expect('=');
                texts[i] = takeString();
            }
            // Both "/>" and an empty pair are accepted; a Sample in a kit has no value lines.
            if (!emptyEnd()) {
                tagEnd();
                closeTag(K::Sample);
            }
            if (PatchElementHandler* h = active())
                h->kitSample(texts[0], texts[1], texts[2], texts[3]);
        } while (atElement(K::Sample));
        closeTag(K::SampleSlot);
        // Uses active(), so after Cancel a slot already begun gets no end action; endKit still
        // comes and is where the handler has to free it.
        if (PatchElementHandler* h = active())
            h->endKitSlot();
    }
};

} // namespace

// Returns 0 when the whole text fits the grammar and 1 after a reported error. The parser lives
// for one call, so its lists keep their storage within a pass but not from one pass to the next.
int parsePatchText(PatchScanner& scanner, PatchLoader& loader)
{
    Parser parser(scanner, loader);
    return parser.run();
}

} // namespace zorvik
