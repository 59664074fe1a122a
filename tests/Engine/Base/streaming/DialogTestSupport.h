// A module whose resources are the program's dialog templates, read from the
// resource folder, and a fixture that installs it and empties the headless
// scripts and records around each test.
#pragma once

#include "Engine/Base/EngineDialogs.h"
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/Dialog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zorvik::test {

// The table points to the entries and the entries point into the loaded texts, all inside this
// object. A copy would still point into the original, so pass the object by reference.
class DialogModule {
public:
    DialogModule()
    {
        const std::pair<std::uint16_t, const char*> files[]
            = {{200, "save_options.dlg"}, {300, "progress.dlg"}, {400, "missing_sample.dlg"}};
        for (const auto& f : files) {
            // A file that cannot be opened does not stop the loop; its resource simply ends up
            // with a size of 0.
            std::ifstream in(
                std::string(ZORVIK_SOURCE_DIR) + "/resources/dialogs/" + f.second, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            m_data.push_back(ss.str());
            m_ids.push_back(f.first);
        }
        // The entries are built in a second loop because m_data may move its strings while it
        // grows. A short string can keep its characters inside the object itself, so a pointer
        // taken earlier could dangle.
        for (std::size_t i = 0; i < m_data.size(); ++i) {
            m_entries.push_back({"DIALOG", m_ids[i], reinterpret_cast<const unsigned char*>(m_data[i].data()),
                static_cast<std::uint32_t>(m_data[i].size())});
        }
        m_table = {"test", m_entries.data(), static_cast<std::uint32_t>(m_entries.size())};
    }
    // The handle is the address of a member and is valid only as long as this object lives.
    oslayer::ModuleHandle handle() const { return &m_table; }

private:
    std::vector<std::string> m_data;
    std::vector<std::uint16_t> m_ids;
    std::vector<oslayer::ResourceEntry> m_entries;
    oslayer::ResourceTable m_table{};
};

class HeadlessDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        oslayer::ui::headless::reset();
        oslayer::ui::headless::resetDialogs();
        oslayer::ui::headless::setEcho(false);
        setEngineModuleHandle(module.handle());
    }
    void TearDown() override
    {
        // The handle is taken back first, because module is destroyed with the fixture after this
        // method.
        setEngineModuleHandle(nullptr);
        oslayer::ui::headless::reset();
        oslayer::ui::headless::resetDialogs();
        oslayer::ui::headless::setEcho(true);
    }
    DialogModule module;
};

} // namespace zorvik::test
