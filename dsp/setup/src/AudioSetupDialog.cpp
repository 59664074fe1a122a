/*
 * Runs the audio settings window as three pages around one AudioSetupState, which the dialog owns
 * and the pages hold by reference. prepare must come first, because the state has no AudioSystem
 * until then; it fills the state and the pages' routing and MIDI tables and then updates the
 * pages. Clicks and popup choices arrive in the handle methods, which pass them to choose, toggle
 * or latency methods that redraw what they changed. A device picked on the sound card page goes
 * through AudioSetupState::selectDevice, which also rewrites the routing table. finish takes the
 * tables from the pages and closes the sequence.
 */
#include "dsp/setup/AudioSetupDialog.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "dsp/devices/AudioIO.h"
#include "dsp/devices/AudioSystem.h"
#include "dsp/devices/Devices.h"
#include "gp/Assert.h"
#include "gp/ByteStream.h"
#include "resources/ProgramResources.h"
#include "uia/Dialog.h"
#include "uia/Events.h"
#include "vgl/FormHost.h"
#include "vgl/Label.h"
#include "vgl/PopupMenu.h"
#include "vgl/Selector.h"
#include "vgl/SkinResources.h"
#include "vgl/Switch.h"

namespace {

constexpr int kDeviceMenu = 5555, kPortMenu = 5556, kRateMenu = 5557, kTypeMenu = 5558, kInputMenu = 5559;
const char* const kNotConnected = "- not connected -";

std::string ms(int v)
{
    return std::to_string(unsigned(v)) + " ms";
}

// A control that is absent or of another class is passed over, so callers need not check what the
// loaded form contains.
void setLabel(vgl::Form& form, int id, const std::string& text)
{
    if (auto* l = dynamic_cast<vgl::Label*>(form.control(id)))
        l->setText(text);
}

void enable(vgl::Form& form, int id, bool on)
{
    if (vgl::Control* c = form.control(id))
        c->setEnabled(on);
}

void setSwitch(vgl::Form& form, int id, bool on)
{
    if (auto* s = dynamic_cast<vgl::Switch*>(form.control(id)))
        s->setSwitchState(on ? 1 : 0);
}

void listen(vgl::Form& form, vgl::ControlListener* listener, std::initializer_list<int> ids)
{
    for (int id : ids)
        if (vgl::Control* c = form.control(id)) {
            // The pages call this from update(), which runs at each prepare. Removing first keeps
            // a listener from being registered twice and hearing one click as two.
            c->removeListener(listener);
            c->addListener(listener);
        }
}

// A mouse-down of any button but the second.
bool isRowPress(void* data)
{
    const auto* e = static_cast<const vgl::ListItemEvent*>(data);
    // The event code is tested before the cast below: source.data is read as a MouseEvent only for
    // a mouse button event.
    if (!e || e->source.code != uia::EvMouseButton || !e->source.data)
        return false;
    const auto* m = static_cast<const uia::MouseEvent*>(e->source.data);
    return m->action == 1 && m->button != 2;
}

// A skin over the program's embedded resources.
class EmbeddedSkin : public vgl::SkinResources {
public:
    std::unique_ptr<StreamReader> openResource(int id, const std::string& type) const override
    {
        // The resource id is narrowed to 16 bits further down. Without this test 65537 would wrap
        // round and open resource 1.
        if (id < 0 || id > 0xFFFF)
            return nullptr;
        auto r = std::make_unique<ResourceFile>();
        if (!r->open(programResources(), static_cast<std::uint16_t>(id), type.c_str()))
            return nullptr;
        return r;
    }
};

bool showDialogHook(AudioIO* io, void* parent, bool showAll)
{
    EmbeddedSkin skin;
    if (!skin.open(1000, 1000))
        return false;
    int result = 0;
    {
        // The dialog and its forms keep a pointer to the skin, so the dialog must be destroyed
        // first. The inner block guarantees that.
        AudioSetupDialog dialog(&skin);
        result = dialog.run(io, static_cast<uia::UIObject*>(parent), showAll);
    }
    // Cancel and a skin that does not open both give false, so the caller can take true to mean
    // that OK was chosen.
    return result == 1;
}

} // namespace

void audioSetupRegisterControls()
{
    vgl::registerControlClass("AudioRoutingList", &AudioRoutingList::create);
    vgl::registerControlClass("AudioMidiList", &AudioMidiList::create);
}

void audioSetupInstall()
{
    AudioIO::SetupHooks hooks;
    hooks.registerControls = &audioSetupRegisterControls;
    hooks.showDialog = &showDialogHook;
    AudioIO::setSetupHooks(hooks);
}

std::string audioInterfaceTypeName(int type)
{
    switch (type) {
    case 1:
        return "JACK";
    case 2:
        return "ALSA";
    case 3:
        return "ALSA timer";
    default:
        return "";
    }
}

// Takes the id by value, so passing the state's own `device` is allowed: chooseInput does this to
// release and reacquire the same device. If acquiring fails, the rate and the routing table keep
// their former values.
void AudioSetupState::selectDevice(int32_t next)
{
    if (device >= 0)
        system->selectAudioDevice(device, false);
    device = next;
    // A device that cannot be acquired stays current, showing its name.
    if (!system->selectAudioDevice(next, true))
        return;
    // The rate shown is the one the new device runs at.
    rate = float(system->getSampleRate(next));
    // Port numbers belong to one device, so the table built for the previous device is replaced by
    // the default one. prepare sets `routing` before the sound card page can get here.
    if (routing)
        routing->resetFor(next);
}

// ---- sound card page --------------------------------------------------------

AudioSoundCardPage::AudioSoundCardPage(AudioSetupState& state)
    : state_(state)
{
}
AudioSoundCardPage::~AudioSoundCardPage() = default;

void AudioSoundCardPage::update()
{
    listen(*this, this, {14, 6, 2, 23, 22, 103, 24, 8, 15, 10, 3});
    // Placeholder for the type label. devicePart returns early when no device is selected, and
    // then this text stays visible.
    setLabel(*this, 8, "--");
    // With no current device, a non-zero word from dspGetState is taken as a device id and
    // selected. Otherwise the page stays empty and the three parts below do little.
    if (state_.device < 0) {
        uint32_t word = 0;
        dspGetState(&word);
        if (word != 0)
            state_.selectDevice(int32_t(word));
    }
    devicePart();
    ratePart();
    latencyPart(false);
}

// Reads the current device back into the shared state: type, both latencies and whether inputs
// exist. Call it after a device change and before latencyPart, which shows those latencies and
// uses hasInputs_ to enable the input controls. deviceMenu depends on the type stored here.
void AudioSoundCardPage::devicePart()
{
    AudioSystem* sys = state_.system;
    hasInputs_ = false;
    if (state_.device < 0)
        return;
    std::string name;
    sys->getDeviceName(state_.device, name);
    setLabel(*this, 6, name);
    state_.type = sys->getDriverType(state_.device);
    setLabel(*this, 8, audioInterfaceTypeName(state_.type));
    state_.latency = sys->getLatency(state_.device);
    hasInputs_ = !sys->getInputDeviceList(state_.device).empty();
    TDeviceEntry active{};
    if (sys->getActiveInputDevice(state_.device, &active))
        setLabel(*this, 10, active.name);
    state_.inputLatency = sys->getInputLatency(state_.device);
}

void AudioSoundCardPage::ratePart()
{
    setLabel(*this, 22, std::to_string(int(state_.rate)));
}

// Brings the latency controls into line with the device. With `apply`, both latencies of the state
// are sent to the device first; without it, they are only written when they fall outside the
// device's range. The selectors show the state's values, while the labels show what the system
// reports afterwards.
void AudioSoundCardPage::latencyPart(bool apply)
{
    AudioSystem* sys = state_.system;
    const int32_t dev = state_.device;
    // The control panel button belongs to drivers that have a panel of their
    // own; without one it has no meaning and is not shown.
    if (vgl::Control* panel = control(103)) {
        // The device id is tested first, so hasControlPanel is not asked about a negative id. This
        // block stands before the early return so that the button is also hidden when there is no
        // device.
        const bool hasPanel = dev >= 0 && sys->hasControlPanel(dev);
        panel->setVisible(hasPanel);
        panel->setEnabled(hasPanel);
        if (gpTraceEnabled())
            gpDebugPrint("audio setup: control panel %s\n", hasPanel ? "shown" : "hidden");
    }
    if (dev < 0)
        return;
    if (apply) {
        sys->setLatency(dev, state_.latency);
        sys->setInputLatency(dev, state_.inputLatency);
    }
    for (int id : {9, 10, 15})
        enable(*this, id, hasInputs_);
    auto* out = dynamic_cast<vgl::Selector*>(control(2));
    auto* in = dynamic_cast<vgl::Selector*>(control(3));
    if (sys->isLatencyAdjustable(dev)) {
        // A stored latency outside the device's range is clamped into it, and the
        // device is set to what is shown.
        auto fit = [&](vgl::Selector* s, bool (AudioSystem::*range)(int32_t, int*, int*), int& stored,
                       int (AudioSystem::*set)(int32_t, int)) {
            if (!s)
                return;
            // Fallback range of 0 to 400, kept when the range query fails or gives a minimum above
            // its maximum. std::clamp needs lo <= hi, so such a range must not reach it.
            s->setMinimum(0);
            s->setMaximum(400);
            int lo = 0, hi = 0;
            if ((sys->*range)(dev, &lo, &hi) && lo <= hi) {
                s->setMinimum(float(lo));
                s->setMaximum(float(hi));
                // With a range of 5 to 200, a stored 500 becomes 200, is written to the state and
                // sent to the device. A stored 20 is left alone and causes no call to the device.
                const int clamped = std::clamp(stored, lo, hi);
                if (clamped != stored) {
                    stored = clamped;
                    (sys->*set)(dev, stored);
                }
            }
            s->setValue(float(stored));
        };
        fit(out, &AudioSystem::getLatencyRange, state_.latency, &AudioSystem::setLatency);
        fit(in, &AudioSystem::getInputLatencyRange, state_.inputLatency, &AudioSystem::setInputLatency);
        setLabel(*this, 19, ms(sys->getLatency(dev)));
        setLabel(*this, 25, ms(sys->getInputLatency(dev)));
        enable(*this, 2, true);
        TDeviceEntry active{};
        // An active entry with a negative index counts as no input. The input latency controls
        // need both a real input device and a driver that lets its latency be changed.
        const bool inputActive = sys->getActiveInputDevice(dev, &active) && active.index >= 0;
        const bool inOn = sys->isInputLatencyAdjustable(dev) && inputActive;
        for (int id : {3, 25, 20})
            enable(*this, id, inOn);
    } else {
        // The latency is fixed here, so it is only displayed: as reported if positive, otherwise
        // worked out from the buffer size.
        const int latency = sys->getLatency(dev);
        if (latency > 0) {
            setLabel(*this, 19, ms(latency));
        } else if (sys->hasBufferSize(dev)) {
            const int frames = sys->getBufferSize(dev), rate = sys->getSampleRate(dev);
            // Integer arithmetic rounds down: 512 frames at 44100 Hz give 512000 / 44100, shown as
            // 11 ms. The test for a positive rate comes first and prevents a division by zero.
            setLabel(*this, 19, frames > 0 && rate > 0 ? ms(frames * 1000 / rate) : "--");
        }
        for (int id : {2, 3, 25, 20})
            enable(*this, id, false);
    }
}

// Lists a driver type once, in the order in which the devices first show it. Devices of types 2,
// 3, 2 give two entries, with ids 2 and 3.
AudioMenuItems AudioSoundCardPage::typeMenu() const
{
    AudioMenuItems items;
    for (int32_t id : state_.system->audioDevices()) {
        const int type = state_.system->getDriverType(id);
        if (std::none_of(items.begin(), items.end(), [&](const auto& i) { return i.second == type; }))
            items.emplace_back(audioInterfaceTypeName(type), type);
    }
    return items;
}

// The item id is the position in the full device list, not in the menu. With device types 2, 3, 2
// and type 2 current, the two entries carry ids 0 and 2, which chooseDevice uses to index the same
// full list.
AudioMenuItems AudioSoundCardPage::deviceMenu() const
{
    AudioMenuItems items;
    const auto& list = state_.system->audioDevices();
    for (size_t i = 0; i < list.size(); ++i) {
        if (state_.system->getDriverType(list[i]) != state_.type)
            continue;
        std::string name;
        state_.system->getDeviceName(list[i], name);
        items.emplace_back(name, int(i));
    }
    return items;
}

AudioMenuItems AudioSoundCardPage::inputMenu() const
{
    AudioMenuItems items;
    if (state_.device < 0)
        return items;
    const auto entries = state_.system->getInputDeviceList(state_.device);
    for (size_t i = 0; i < entries.size(); ++i)
        items.emplace_back(entries[i].name, int(i));
    return items;
}

// The item id is the rate itself, so chooseRate receives 48000 and not a list position.
AudioMenuItems AudioSoundCardPage::rateMenu() const
{
    AudioMenuItems items;
    if (state_.device < 0)
        return items;
    std::vector<int> rates;
    state_.system->getSampleRateList(state_.device, rates);
    for (size_t i = 0; i < rates.size(); ++i)
        items.emplace_back(std::to_string(rates[i]), rates[i]);
    return items;
}

// Picking the type already in use returns at once, so the running device is not closed and
// reopened.
void AudioSoundCardPage::chooseType(int type)
{
    if (type == state_.type)
        return;
    // The last device of the type becomes current: the others would only be
    // opened and closed again on the way.
    int32_t last = -1;
    for (int32_t id : state_.system->audioDevices())
        if (state_.system->getDriverType(id) == type)
            last = id;
    if (last < 0)
        return;
    state_.selectDevice(last);
    devicePart();
    ratePart();
    latencyPart(false);
}

// `listIndex` is an id from deviceMenu. Choosing the current device again does nothing, which also
// preserves the routing edits that selectDevice would overwrite.
void AudioSoundCardPage::chooseDevice(int listIndex)
{
    const auto& list = state_.system->audioDevices();
    if (listIndex < 0 || size_t(listIndex) >= list.size() || list[size_t(listIndex)] == state_.device)
        return;
    state_.selectDevice(list[size_t(listIndex)]);
    devicePart();
    ratePart();
    latencyPart(false);
}

// The input list is fetched anew, so `index` is checked against its present length and not against
// the one the menu was built from.
void AudioSoundCardPage::chooseInput(int index)
{
    if (state_.device < 0)
        return;
    const auto entries = state_.system->getInputDeviceList(state_.device);
    if (index < 0 || size_t(index) >= entries.size())
        return;
    state_.system->setInputDevice(state_.device, entries[size_t(index)]);
    // Releases and reacquires the same device with the new input set. When that succeeds, the
    // routing table is back at its default.
    state_.selectDevice(state_.device);
    devicePart();
    latencyPart(false);
}

void AudioSoundCardPage::chooseRate(int rate)
{
    if (state_.device < 0 || rate <= 0)
        return;
    state_.rate = float(rate);
    state_.system->setSampleRate(state_.device, rate);
    ratePart();
}

// Takes milliseconds. latencyPart(true) sends the stored input latency along with the new output
// latency; setInputLatency works the same way round.
void AudioSoundCardPage::setOutputLatency(int ms)
{
    state_.latency = ms;
    latencyPart(true);
}

void AudioSoundCardPage::setInputLatency(int ms)
{
    state_.inputLatency = ms;
    latencyPart(true);
}

// One popup, created on first use, serves all four menus of the page. Its id is changed before it
// opens, because handle tells from that id which kind of choice has been made. An empty item list
// opens nothing.
void AudioSoundCardPage::openMenu(int menuId, const AudioMenuItems& items, int labelId)
{
    if (items.empty())
        return;
    if (!menu_) {
        menu_ = new vgl::PopupMenu;
        addControl(menu_);
        menu_->addListener(this);
    }
    menu_->clear();
    menu_->setId(menuId);
    for (const auto& [text, id] : items)
        menu_->addItemWithText(text, nullptr, id);
    const vgl::Control* under = control(labelId);
    const uia::Rect r = under ? under->bounds() : uia::Rect{};
    menu_->popup(r.left, r.bottom, this, true, true);
}

bool AudioSoundCardPage::handle(int id, int message, void* data)
{
    if (message != vgl::MsgValueChanged)
        return false;
    // A message from the popup is reported as handled even when it carries no valid choice, so the
    // index is checked before the item is read.
    if (id == kTypeMenu || id == kDeviceMenu || id == kInputMenu || id == kRateMenu) {
        const auto* choice = static_cast<const vgl::MenuChoice*>(data);
        if (!choice || !choice->menu || choice->index < 0 || choice->index >= choice->menu->count())
            return true;
        const int item = choice->menu->item(choice->index).id;
        if (id == kTypeMenu)
            chooseType(item);
        if (id == kDeviceMenu)
            chooseDevice(item);
        if (id == kInputMenu)
            chooseInput(item);
        if (id == kRateMenu)
            chooseRate(item);
        return true;
    }
    switch (id) {
    case 2:
    case 3: {
        auto* s = dynamic_cast<vgl::Selector*>(control(id));
        // The selector holds a float and the conversion cuts off the fraction: 12.9 becomes 12.
        if (s)
            (id == 2 ? state_.latency : state_.inputLatency) = int(s->value());
        latencyPart(true);
        return true;
    }
    case 6:
    case 14:
        openMenu(kDeviceMenu, deviceMenu(), 6);
        return true;
    case 8:
    case 24:
        openMenu(kTypeMenu, typeMenu(), 8);
        return true;
    case 10:
    case 15:
        openMenu(kInputMenu, inputMenu(), 10);
        return true;
    case 22:
    case 23:
        openMenu(kRateMenu, rateMenu(), 22);
        return true;
    case 103:
        // The button is shown pressed while openControlPanel runs. Afterwards the latency display
        // is refreshed with false, so the page's values are not simply sent over what the panel
        // may have changed.
        setSwitch(*this, 103, true);
        if (state_.device >= 0)
            state_.system->openControlPanel(state_.device);
        setSwitch(*this, 103, false);
        latencyPart(false);
        return true;
    default:
        return false;
    }
}

// ---- routing page -----------------------------------------------------------

AudioRoutingPage::AudioRoutingPage(AudioSetupState& state)
    : state_(state)
{
    // -1 means not connected. The arrays have no initialiser of their own, and prepare copies the
    // system's routing only when a device is current, so they need a defined content from the
    // start.
    std::fill(std::begin(outputs), std::end(outputs), -1);
    std::fill(std::begin(inputs), std::end(inputs), -1);
}
AudioRoutingPage::~AudioRoutingPage() = default;

// Both the host channel and the device port must exist. Eight host outputs on a device with two
// output ports give 0, 1 and then -1 for the remaining entries. Without an AudioIO the channel
// counts are 0 and the whole table becomes -1.
void AudioRoutingPage::resetFor(int32_t device)
{
    AudioIO* io = state_.io;
    const int hostOut = io ? io->outputChannelCount() : 0, hostIn = io ? io->inputChannelCount() : 0;
    const int devOut = state_.system->portCount(device, true),
              devIn = state_.system->portCount(device, false);
    for (int i = 0; i < 32; ++i) {
        outputs[i] = i < std::min(devOut, hostOut) ? i : -1;
        inputs[i] = i < std::min(devIn, hostIn) ? i : -1;
    }
}

void AudioRoutingPage::copyFromSystem()
{
    for (int i = 0; i < 32; ++i) {
        outputs[i] = state_.system->outputRouting(i);
        inputs[i] = state_.system->inputRouting(i);
    }
}

void AudioRoutingPage::update()
{
    listen(*this, this, {1, 116, 117});
    AudioIO* io = state_.io;
    const int hostOut = io ? io->outputChannelCount() : 0, hostIn = io ? io->inputChannelCount() : 0;
    // The switch of a direction the host has no channels for is hidden. A host with inputs only
    // therefore opens on the input table; one with neither shows an empty output table.
    if (hostOut == 0 || hostIn == 0) {
        if (vgl::Control* c = control(117))
            c->setVisible(hostOut > 0);
        if (vgl::Control* c = control(116))
            c->setVisible(hostIn > 0);
    }
    showOutputs(hostOut > 0 || hostIn == 0);
}

// The two switches act as a pair: one is on exactly when the other is off. showingOutputs also
// decides which table fill, portMenu and choosePort work on, so it is set before fill runs.
void AudioRoutingPage::showOutputs(bool on)
{
    showingOutputs = on;
    setSwitch(*this, 117, on);
    setSwitch(*this, 116, !on);
    fill();
    invalidateAll();
}

// Rebuilds the rows from the table of the direction shown. Rows are added in channel order to a
// cleared list, so a row number is also the host channel number; handle and choosePort rely on
// that.
void AudioRoutingPage::fill()
{
    auto* list = dynamic_cast<vgl::List*>(control(1));
    if (!list)
        return;
    list->clear();
    list->columnWidth[0] = 150;
    list->columnWidth[1] = 150;
    list->columnWidth[2] = 18;
    AudioIO* io = state_.io;
    if (!io)
        return;
    const int n = std::min(32, showingOutputs ? io->outputChannelCount() : io->inputChannelCount());
    const int* table = showingOutputs ? outputs : inputs;
    for (int i = 0; i < n; ++i) {
        std::string name, port;
        if (showingOutputs)
            io->outputChannelName(i, name);
        else
            io->inputChannelName(i, name);
        const int row = list->addRow();
        list->setCell(row, 0, name.c_str(), nullptr);
        // An entry whose port has no name on this device is displayed as not connected, but its
        // number in the table is not changed. The checks run left to right, so the name is only
        // asked for with a valid device and port.
        if (table[i] < 0 || state_.device < 0
            || !state_.system->getPortName(state_.device, showingOutputs, table[i], port) || port.empty())
            port = kNotConnected;
        else
            port = " " + port;
        list->setCell(row, 1, port.c_str(), nullptr);
    }
}

AudioMenuItems AudioRoutingPage::portMenu() const
{
    AudioMenuItems items;
    if (state_.device < 0)
        return items;
    const int ports = state_.system->portCount(state_.device, showingOutputs);
    if (ports <= 0)
        return items; // no menu for a direction without ports
    items.emplace_back(kNotConnected, -1);
    for (int p = 0; p < ports; ++p) {
        std::string name;
        state_.system->getPortName(state_.device, showingOutputs, p, name);
        items.emplace_back(name, p);
    }
    return items;
}

// Moves a port to a row, taking it from the row that had it. With a table of 0, 1, -1, giving port
// 1 to row 2 leaves 0, -1, 1. Port -1 skips the search, since many rows may be unconnected at
// once.
void AudioRoutingPage::choosePort(int row, int port)
{
    if (row < 0 || row >= 32)
        return;
    int* table = showingOutputs ? outputs : inputs;
    // A port feeds at most one host channel.
    if (port >= 0)
        for (int i = 0; i < 32; ++i)
            if (table[i] == port)
                table[i] = -1;
    table[row] = port;
    fill();
}

bool AudioRoutingPage::handle(int id, int message, void* data)
{
    if (id == 117 || id == 116) {
        if (message == vgl::MsgValueChanged)
            showOutputs(id == 117);
        return true;
    }
    if (id == 1 && message == vgl::ListButton && isRowPress(data)) {
        const auto* e = static_cast<const vgl::ListItemEvent*>(data);
        const AudioMenuItems items = portMenu();
        if (e->row < 0 || items.empty())
            return true;
        if (!menu_) {
            menu_ = new vgl::PopupMenu;
            menu_->setId(kPortMenu);
            addControl(menu_);
            menu_->addListener(this);
        }
        // The popup is reused, but its items depend on the device and the direction shown, so they
        // are rebuilt at each press.
        menu_->clear();
        for (const auto& [text, item] : items)
            menu_->addItemWithText(text, nullptr, item);
        // The later choice message names only the menu item. The row it is meant for has to be
        // remembered here until choosePort is called.
        menuRow_ = e->row;
        auto* list = dynamic_cast<vgl::List*>(control(1));
        const uia::Rect cell = list ? list->cellRect(e->row, 1) : uia::Rect{};
        menu_->popup(cell.left, cell.bottom, this, true, true);
        return true;
    }
    if (id == kPortMenu && message == vgl::MsgValueChanged) {
        const auto* choice = static_cast<const vgl::MenuChoice*>(data);
        if (choice && choice->menu && choice->index >= 0 && choice->index < choice->menu->count())
            choosePort(menuRow_, choice->menu->item(choice->index).id);
        return true;
    }
    return false;
}

// ---- MIDI page ----------------------------------------------------------------

AudioMidiPage::AudioMidiPage(AudioSetupState& state)
    : state_(state)
{
}
AudioMidiPage::~AudioMidiPage() = default;

// Loads the page's own flags. prepare calls this before update, because fill draws the lists from
// these arrays.
void AudioMidiPage::copyFromSystem()
{
    for (int i = 0; i < 32; ++i) {
        inputs[i] = state_.system->midiPortFlag(false, i);
        outputs[i] = state_.system->midiPortFlag(true, i);
    }
}

void AudioMidiPage::update()
{
    listen(*this, this, {1, 2});
    fill();
}

// List 1 holds the inputs and list 2 the outputs. Rows follow the port order, so the row number
// given to toggle is the port number. Without a MIDI device the count is 0 and both lists end up
// empty.
void AudioMidiPage::fill()
{
    const int32_t midi = state_.system->midiDevice();
    for (int listId : {1, 2}) {
        auto* list = dynamic_cast<vgl::List*>(control(listId));
        if (!list)
            continue;
        const bool output = listId == 2;
        list->clear();
        list->columnWidth[0] = 130;
        list->columnWidth[1] = 36;
        const int n = midi >= 0 ? std::min(32, state_.system->portCount(midi, output)) : 0;
        for (int i = 0; i < n; ++i) {
            std::string name;
            state_.system->getPortName(midi, output, i, name);
            const int row = list->addRow();
            list->setCell(row, 0, name.c_str(), nullptr);
            list->setCell(row, 1, (output ? outputs : inputs)[i] ? "on" : "off", nullptr);
        }
    }
    invalidateAll();
}

// Changes only the page's flag; finish passes the arrays to applyMidiPorts. A flag with any
// non-zero value counts as on and becomes 0.
void AudioMidiPage::toggle(bool output, int row)
{
    if (row < 0 || row >= 32)
        return;
    int* flags = output ? outputs : inputs;
    flags[row] = flags[row] ? 0 : 1;
    fill();
}

bool AudioMidiPage::handle(int id, int message, void* data)
{
    if ((id == 1 || id == 2) && message == vgl::ListButton && isRowPress(data)) {
        const auto* e = static_cast<const vgl::ListItemEvent*>(data);
        if (e->row >= 0 && !e->first)
            toggle(id == 2, e->row);
        return true;
    }
    return false;
}

// ---- dialog -----------------------------------------------------------------

AudioSetupDialog::AudioSetupDialog(vgl::SkinResources* skin)
    : vgl::FormDialog(nullptr, nullptr, true)
{
    setSkinResources(skin);
    vgl::FormWindow* fw = formWindow();
    // The form window owns the forms from here on. tabs_, buttons_ and the page members are
    // borrowed pointers, and the destructor deletes none of them.
    fw->setOwnsForms(true);
    // Loading comes before listen below, which looks up controls by id. The two bars are appended
    // active, the three pages inactive; showPage(0) then turns on the first page.
    auto load = [&](vgl::Form* form, int id, bool active) {
        form->setSkinResources(skin);
        form->load(id);
        fw->appendForm(form, active);
        return form;
    };
    tabs_ = load(new vgl::Form, 1007, true);
    listen(*tabs_, this, {100, 103, 104});
    soundCard_ = static_cast<AudioSoundCardPage*>(load(new AudioSoundCardPage(state_), 1001, false));
    routing_ = static_cast<AudioRoutingPage*>(load(new AudioRoutingPage(state_), 1006, false));
    midi_ = static_cast<AudioMidiPage*>(load(new AudioMidiPage(state_), 1008, false));
    buttons_ = load(new vgl::Form, 1002, true);
    listen(*buttons_, this, {1, 2});
    showPage(0);
}

AudioSetupDialog::~AudioSetupDialog() = default;

// `page` must be 0, 1 or 2, as it indexes the arrays unchecked. Selecting the page already shown
// sets the tab switches again, so its tab stays on, but leaves the forms alone. On the first call
// page_ is -1 and there is no form to turn off.
void AudioSetupDialog::showPage(int page)
{
    vgl::Form* pages[3] = {soundCard_, routing_, midi_};
    const int ids[3] = {100, 103, 104};
    for (int i = 0; i < 3; ++i)
        setSwitch(*tabs_, ids[i], i == page);
    vgl::Form* off = page_ >= 0 ? pages[page_] : nullptr;
    if (off != pages[page])
        formWindow()->switchForms(off, pages[page]);
    page_ = page;
}

void AudioSetupDialog::prepare(AudioIO* io, bool showAll)
{
    // Clears the state in place. The pages hold references to this object, so it can be assigned
    // to but not replaced by another one.
    state_ = AudioSetupState{};
    state_.io = io;
    state_.system = io->audioSystem();
    state_.device = state_.system->audioDevice();
    state_.system->getAudioDeviceList();
    state_.routing = routing_;
    // Without the tab bar the user has no way to the other pages and stays on the one being shown.
    if (!showAll)
        formWindow()->setFormActive(tabs_, false);
    midi_->copyFromSystem();
    if (state_.device >= 0) {
        routing_->copyFromSystem();
        state_.rate = float(state_.system->getSampleRate(state_.device));
        state_.latency = state_.system->getLatency(state_.device);
        state_.inputLatency = state_.system->getInputLatency(state_.device);
    }
    // The sound card page goes first: with no current device it may select one, which fills the
    // routing table that the routing page then draws.
    soundCard_->update();
    routing_->update();
    midi_->update();
}

// The device is released before either outcome, so loadSettings runs without the dialog still
// holding it. On OK the order matters: the device is acquired again before its routing is applied
// and streaming starts, and saveSettings follows once the new choices have reached the system.
void AudioSetupDialog::finish(int result)
{
    AudioSystem* sys = state_.system;
    const int32_t dev = state_.device;
    if (dev >= 0)
        sys->selectAudioDevice(dev, false);
    if (result != 1) {
        sys->loadSettings();
        return;
    }
    sys->applyMidiPorts(sys->midiDevice(), midi_->inputs, 32, false);
    sys->applyMidiPorts(sys->midiDevice(), midi_->outputs, 32, true);
    if (dev < 0)
        return;
    sys->selectAudioDevice(dev, true);
    sys->applyAudioRouting(dev, routing_->outputs, 32, true);
    sys->applyAudioRouting(dev, routing_->inputs, 32, false);
    sys->startStreaming(dev, true);
    sys->saveSettings();
}

int AudioSetupDialog::run(AudioIO* io, uia::UIObject* owner, bool showAll)
{
    prepare(io, showAll);
    uia::WindowDescription d;
    d.setTitle("Audio Setup");
    if (owner) {
        d.flags |= uia::WindowDescription::HasParent;
        d.parent = owner;
    }
    // Any way of closing the window other than OK must count as Cancel. Without this reset, a
    // dialog used a second time could still hold the 1 of its previous run.
    result_ = 0;
    const int shown = show(d, true);
    if (shown == 1)
        result_ = 1;
    finish(result_);
    return result_;
}

// Serves the tab bar and the button bar together, so their ids must not overlap. Id 103 is also
// the panel button of the sound card page, but that form reports to its own page and not to this
// handler.
bool AudioSetupDialog::handle(int id, int message, void* data)
{
    (void)data;
    switch (id) {
    case 100:
        showPage(0);
        return true;
    case 103:
        showPage(1);
        return true;
    case 104:
        showPage(2);
        return true;
    case 1:
    case 2:
        if (message != vgl::MsgValueChanged)
            return false;
        // The result is recorded before the window is closed, and also when there is no dialog
        // window to close.
        result_ = id == 1 ? 1 : 0;
        if (auto* window = dynamic_cast<uia::DialogWindow*>(peer))
            window->close(result_);
        return true;
    default:
        return false;
    }
}
