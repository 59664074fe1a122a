// Library start-up: version checks, the double init, the registries at exit.
#include "gp/Init.h"
#include "VglTestSupport.h"
#include "uia/Application.h"
#include "vgl/Init.h"

#include <gtest/gtest.h>

namespace {

// Global because the hook is a plain function without context; each test clears it before relying
// on it.
std::vector<int> g_lines;
void recordLine(const char* path, int line)
{
    EXPECT_STREQ(path, "vgl/src/Init_VGL");
    g_lines.push_back(line);
}

} // namespace

TEST(VglInit, VersionChecks)
{
    vgl::setVersionFailureHook(recordLine);
    // One wrong part gives one line: another version gives 111, another low half of the build word
    // 114, another high half 117.
    const struct {
        std::uint32_t version, build;
        std::vector<int> lines;
    } cases[] = {
        {vgl::kVglVersion, 0x00060031u, {}},
        {0x03000002u, 0x00060031u, {111}},
        {vgl::kVglVersion, 0x00060032u, {114}},
        {vgl::kVglVersion, 0x00070031u, {117}},
    };
    for (const auto& k : cases) {
        g_lines.clear();
        vglCheckVersion(k.version, k.build);
        EXPECT_EQ(g_lines, k.lines) << std::hex << k.build;
    }
    // The hook is global state, so it is removed again for the tests that follow.
    vgl::setVersionFailureHook(nullptr);
}

TEST(VglInit, InitTwiceReportsAndExitClearsTheRegistries)
{
    vgl::setVersionFailureHook(recordLine);
    g_lines.clear();
    ASSERT_TRUE(vglInit(vgl::kVglVersion, vgl::kBuildWord));
    EXPECT_TRUE(vglIsInitialised());
    vgltest::registerProbe();
    vgl::registerFormClass("Panel", [] { return new vgl::Form; });
    vglInit(vgl::kVglVersion, vgl::kBuildWord);
    // The list was cleared before the first init, so this single entry also shows that the first
    // init reported nothing.
    EXPECT_EQ(g_lines, std::vector<int>{56});
    vglExit();
    // A second exit in a row must do no harm.
    vglExit();
    EXPECT_FALSE(vglIsInitialised());
    EXPECT_EQ(vgl::controlRegistrySize(), 0u);
    EXPECT_EQ(vgl::formRegistrySize(), 0u);
    vgl::setVersionFailureHook(nullptr);
}
