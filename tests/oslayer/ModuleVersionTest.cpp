/*
 * Checks how a version record is parsed from plain text and how it is found inside an ELF file.
 * The parser gets literal records, while the reader gets the built program, a missing path, a text
 * file, a forged ELF header and the running test itself. A failed read shows as an empty optional,
 * so the tests look at has_value before they use the parts or the name.
 */
#include "oslayer/ModuleVersion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

TEST(ModuleVersion, ParsesRecordText)
{
    struct Case {
        const char* text;
        bool ok;
        std::array<uint16_t, 4> parts;
        const char* product;
    };
    // The file version must come first and have exactly four numbers, each from 0 to 65535:
    // 65535.0.0.1 passes and 65536.0.0.1 does not. The product name may be left out and is then
    // empty.
    const Case cases[] = {
        {"ZVERSION FileVersion=1.2.0.5;ProductName=QLX Shared Library", true, {1, 2, 0, 5},
            "QLX Shared Library"},
        {"ZVERSION FileVersion=65535.0.0.1", true, {65535, 0, 0, 1}, ""},
        {"ZVERSION FileVersion=65536.0.0.1", false, {}, ""},
        {"ZVERSION FileVersion=1.2.3", false, {}, ""},
        {"ZVERSION FileVersion=1.2.3.4.5", false, {}, ""},
        {"ZVERSION FileVersion=1..3.4", false, {}, ""},
        {"ZVERSION FileVersion=1.-2.3.4", false, {}, ""},
        {"ZVERSION ProductName=x;FileVersion=1.2.3.4", false, {}, ""},
        {"VERSION FileVersion=1.2.3.4", false, {}, ""},
        {"", false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = oslayer::parseModuleVersionRecord(c.text, std::strlen(c.text));
        ASSERT_EQ(v.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(v->parts, c.parts);
            EXPECT_EQ(v->productName, c.product);
        }
    }
}

TEST(ModuleVersion, ReadsTheProgramsOwnStamp)
{
    const std::string exe = std::string(ZORVIK_BINARY_DIR) + "/bin/zorvik";
    const auto v = oslayer::readModuleVersion(exe);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->productName, "Zorvik");
}

TEST(ModuleVersion, RefusesWhatIsNoElfFileOrHasNoRecord)
{
    EXPECT_FALSE(oslayer::readModuleVersion("/nonexistent/file").has_value());
    EXPECT_FALSE(oslayer::readModuleVersion("/proc/self/status").has_value());
    const std::string junk = testing::TempDir() + "/junk.so";
    {
        // The inner scope closes the stream, so the bytes are on disk before the file is read
        // back.
        std::ofstream out(junk, std::ios::binary);
        // The literal is split after \x7f because E is a hex digit and would be taken into the
        // escape. The 0xff bytes then fill the rest of the header with unusable values.
        out << "\x7f"
               "ELF\x02\x01\x01"
            << std::string(100, '\xff');
    }
    EXPECT_FALSE(oslayer::readModuleVersion(junk).has_value());
    // An ELF file without our section: the test program itself.
    EXPECT_FALSE(oslayer::readModuleVersion("/proc/self/exe").has_value());
}

TEST(ModuleVersion, ProgramFolderIsAbsolute)
{
    const std::string folder = oslayer::programFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
}

} // namespace
