/*
 * Exercises a registry-like settings store that keeps its values in JSON files, one per product,
 * with separate folders for the user's and the machine's values. The fixture directs the store to
 * a temporary folder through an environment variable, so a test can write a file by hand and read
 * it through the store, or save through the store and inspect the file. The cases run from lookup,
 * value types and key trees to batches and to files that are damaged, unreadable or caught in the
 * middle of a save. Parts that need lower rights or a killed writer run in child processes.
 */
#include "gp/Settings.h"

#include "oslayer/SettingsFile.h"

#include "TestSupport.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

using gptest::readFile;
using gptest::writeFile;
using Json = nlohmann::json;

// The variable is set before a test opens a store, and the files then appear under the user and
// machine subfolders of the temporary folder.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder_.path().empty());
        ::setenv("ZORVIK_CONFIG_DIR", folder_.path().c_str(), 1);
    }
    void TearDown() override
    {
        // The global store is closed while the variable and the folder still exist, since closing
        // a store can still save an open batch.
        gpDestroySettings();
        ::unsetenv("ZORVIK_CONFIG_DIR");
    }
    // The product is the first part of an opened key path; the parts after it are nested keys
    // inside that product's file.
    std::string userFile(const char* product = "Zorvik") const
    {
        return folder_.path() + "/user/" + product + ".json";
    }
    std::string machineFile(const char* product = "Zorvik") const
    {
        return folder_.path() + "/machine/" + product + ".json";
    }
    // Writes a settings file whose root key holds the given values.
    void writeValues(const std::string& path, const Json& values) const
    {
        // On disk a key is an object whose "values" member maps names to entries. An entry is an
        // object too, and its member name gives the type, as in {"dword": 7}. Subkeys sit beside
        // it under "keys".
        writeFile(path, Json{{"values", values}}.dump());
    }

    gptest::TempFolder folder_;
};

TEST_F(SettingsTest, ScopesChooseWhereToRead)
{
    writeValues(machineFile(),
        {{"OnlyMachine", {{"dword", 7}}}, {"Both", {{"dword", 2}}}, {"Text", {{"text", "machine"}}}});
    writeValues(userFile(), {{"OnlyUser", {{"dword", 5}}}, {"Both", {{"dword", 1}}}});
    RegistrySettings s;
    s.open("Zorvik");
    // "Both" holds 1 for the user and 2 for the machine, so the combined scope must answer 1. A
    // read that finds nothing returns false and still fills the output with the default, here -1.
    struct Case {
        const char* name;
        int32_t scope;
        bool found;
        int32_t value;
    } const cases[] = {
        {"OnlyMachine", SettingsScopeUserThenMachine, true, 7}, {"OnlyMachine", SettingsScopeUser, false, -1},
        {"OnlyMachine", SettingsScopeMachine, true, 7}, {"OnlyUser", SettingsScopeUserThenMachine, true, 5},
        {"OnlyUser", SettingsScopeMachine, false, -1}, {"OnlyUser", SettingsScopeUser, true, 5},
        {"Both", SettingsScopeUserThenMachine, true, 1}, {"Both", SettingsScopeMachine, true, 2},
        {"Both", 3, false, -1}, // an unknown scope reads nothing
        {"Both", -1, false, -1}, {"Missing", SettingsScopeUserThenMachine, false, -1},
        {"ONLYUSER", SettingsScopeUser, true, 5}, // names ignore case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " scope " << c.scope);
        // This start value is neither a stored value nor the default, so an output that was left
        // unwritten would show.
        int32_t out = 12345;
        EXPECT_EQ(s.readInt(c.name, -1, &out, c.scope), c.found);
        EXPECT_EQ(out, c.value);
    }
    std::string text = "x";
    EXPECT_TRUE(s.readString("Text", "default", &text, SettingsScopeUserThenMachine));
    EXPECT_EQ(text, "machine");
    // The failed read has to replace the text left by the successful one before it.
    EXPECT_FALSE(s.readString("Text", "default", &text, SettingsScopeUser));
    EXPECT_EQ(text, "default");
}

TEST_F(SettingsTest, ValuesKeepTheirTypes)
{
    ASSERT_TRUE(gpCreateSettings("Zorvik"));
    ASSERT_NE(gpSettings, nullptr);
    EXPECT_TRUE(gpSettings->writeFloat("Half", 0.5f, 0));
    EXPECT_TRUE(gpSettings->writeInt("Minus", -2, 0));
    EXPECT_TRUE(gpSettings->writeFlag("On", 1, 0));
    EXPECT_TRUE(gpSettings->writeString("Name", "Kick 01", 0));
    EXPECT_TRUE(gpSettings->writeString("Empty", "", 0));
    const Json file = Json::parse(readFile(userFile()));
    // A float is stored as its bit pattern in a dword: 0.5f is 0x3F000000.
    EXPECT_EQ(file["values"]["Half"], (Json{{"dword", 0x3F000000u}}));
    // A negative number is stored as its unsigned 32-bit two's complement, so -2 becomes
    // 0xFFFFFFFE.
    EXPECT_EQ(file["values"]["Minus"], (Json{{"dword", 0xFFFFFFFEu}}));
    EXPECT_EQ(file["values"]["On"], (Json{{"dword", 1}}));
    EXPECT_EQ(file["values"]["Name"], (Json{{"text", "Kick 01"}}));
    EXPECT_EQ(file["values"]["Empty"], (Json{{"text", ""}}));

    float f = 0;
    EXPECT_TRUE(gpSettings->readFloat("Half", 9.0f, &f, SettingsScopeUser));
    EXPECT_EQ(f, 0.5f);
    int32_t i = 0;
    // The entry does not record that it was written as a float, so an integer read succeeds and
    // returns the raw bits.
    EXPECT_TRUE(gpSettings->readInt("Half", 0, &i, SettingsScopeUser));
    EXPECT_EQ(static_cast<uint32_t>(i), 0x3F000000u);
    EXPECT_TRUE(gpSettings->readInt("Minus", 0, &i, SettingsScopeUser));
    EXPECT_EQ(i, -2);
    uint32_t flag = 0;
    EXPECT_TRUE(gpSettings->readFlag("On", 0, &flag, SettingsScopeUser));
    EXPECT_EQ(flag, 1u);
}

TEST_F(SettingsTest, LongTextsRoundTrip)
{
    // A text of any length is stored and read back in full.
    ASSERT_TRUE(gpCreateSettings("Zorvik"));
    // 255 and 256 lie on either side of the largest one-byte length. The marked first and last
    // characters show a text that was cut or shifted.
    for (std::size_t length : {255u, 256u, 300u, 5000u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'p');
        text[0] = 'C';
        text[length - 1] = 'Z';
        ASSERT_TRUE(gpSettings->writeString("Path", text, 0));
        std::string back;
        EXPECT_TRUE(gpSettings->readString("Path", "default", &back, SettingsScopeUser));
        EXPECT_EQ(back, text);
    }
    // Also after re-opening from the file.
    gpDestroySettings();
    ASSERT_TRUE(gpCreateSettings("Zorvik"));
    std::string back;
    EXPECT_TRUE(gpSettings->readString("Path", "", &back, SettingsScopeUser));
    // The loop wrote each text under the same name, so the last one, with 5000 characters, is what
    // remains.
    EXPECT_EQ(back.size(), 5000u);
}

TEST_F(SettingsTest, TextsInAnyEncodingKeepTheirBytes)
{
    ASSERT_TRUE(gpCreateSettings("Zorvik"));
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the "e" would become part of \xDF.
    const std::string latin1 = "C:\\K\xE4se\\Gr\xF6\xDF"
                               "e.wav";
    const std::string utf8 = "C:\\K\xC3\xA4se.wav";
    const std::string latin1Name = "Pfad\xE4";
    ASSERT_TRUE(gpSettings->writeString("Latin", latin1, 0));
    ASSERT_TRUE(gpSettings->writeString("Utf8", utf8, 0));
    // The name holds a byte that is not valid UTF-8 either, so names need the same care as texts.
    ASSERT_TRUE(gpSettings->writeInt(latin1Name.c_str(), 5, 0));
    gpDestroySettings();
    const Json file = Json::parse(readFile(userFile()));
    EXPECT_EQ(file["values"]["Utf8"], (Json{{"text", utf8}}));
    // JSON text has to be valid UTF-8. The Latin-1 bytes are not, so they go into an entry of
    // another type, while valid UTF-8 stays readable as "text".
    EXPECT_TRUE(file["values"]["Latin"].contains("text-bytes"));
    ASSERT_TRUE(gpCreateSettings("Zorvik"));
    std::string back;
    EXPECT_TRUE(gpSettings->readString("Latin", "", &back, SettingsScopeUser));
    EXPECT_EQ(back, latin1);
    EXPECT_TRUE(gpSettings->readString("Utf8", "", &back, SettingsScopeUser));
    EXPECT_EQ(back, utf8);
    int32_t out = 0;
    EXPECT_TRUE(gpSettings->readInt(latin1Name.c_str(), 0, &out, SettingsScopeUser));
    EXPECT_EQ(out, 5);
}

TEST_F(SettingsTest, FourByteReadsTakeDwordsAndShortBinaryOnly)
{
    writeValues(userFile(),
        {
            {"TenChars", {{"text", "0123456789"}}},
            {"Short", {{"text", "ab"}}},
            {"TwoBytes", {{"binary", "3412"}}},
            {"FourBytes", {{"binary", "78563412"}}},
            {"FiveBytes", {{"binary", "0102030405"}}},
            {"Dword", {{"dword", 66}}},
            {"BadDword", {{"dword", "66"}}},
            {"Huge", {{"dword", 4294967296ull}}},
            {"BadHex", {{"binary", "zz"}}},
        });
    RegistrySettings s;
    s.open("Zorvik");
    // Binary is written as hex in byte order and read with the lowest byte first: "3412" gives
    // 0x1234, with the missing high bytes as zero. Five bytes do not fit, and 4294967296 is one
    // more than 32 bits can hold. A dword given as a string is refused, not converted.
    struct Case {
        const char* name;
        bool found;
        int32_t value;
    } const cases[] = {
        {"TenChars", false, -7},
        {"Short", false, -7},
        {"TwoBytes", true, 0x1234},
        {"FourBytes", true, 0x12345678},
        {"FiveBytes", false, -7},
        {"Dword", true, 66},
        {"BadDword", false, -7},
        {"Huge", false, -7},
        {"BadHex", false, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t out = 0;
        EXPECT_EQ(s.readInt(c.name, -7, &out, SettingsScopeUser), c.found);
        EXPECT_EQ(out, c.value);
    }
    std::string text;
    // Reads of text do not convert either: a dword under that name counts as not found.
    EXPECT_FALSE(s.readString("Dword", "dflt", &text, SettingsScopeUser));
    EXPECT_EQ(text, "dflt");
    EXPECT_TRUE(s.readString("TenChars", "dflt", &text, SettingsScopeUser));
    EXPECT_EQ(text, "0123456789");
}

TEST_F(SettingsTest, DeleteValueAndKeyTree)
{
    RegistrySettings s;
    // Opening a path creates the keys that are missing on the way, so a value can be written at
    // the deepest level at once.
    s.open("Zorvik\\Favourites\\A\\B\\C");
    ASSERT_TRUE(s.writeInt("Depth3", 3, 0));
    s.open("Zorvik\\Favourites\\A\\B");
    ASSERT_TRUE(s.writeInt("Depth2", 2, 0));
    s.open("Zorvik\\Favourites\\A\\Other");
    ASSERT_TRUE(s.writeString("Leaf", "x", 0));
    s.open("Zorvik\\Favourites");
    ASSERT_TRUE(s.writeInt("Keep", 1, 0));
    // The name is relative to the open key. The branch goes with everything below it, B, C and
    // Other, while the open key keeps its own value.
    EXPECT_TRUE(s.deleteKeyTree("A", 0));
    // Nothing is left to delete the second time, and that is reported as false.
    EXPECT_FALSE(s.deleteKeyTree("A", 0));
    EXPECT_FALSE(s.deleteKeyTree("Missing", 0));
    EXPECT_FALSE(s.deleteKeyTree("", 0));
    int32_t out = 0;
    EXPECT_TRUE(s.readInt("Keep", 0, &out, SettingsScopeUser));
    // The file is parsed directly to show that the deletion reached the disk and not just the
    // store's memory.
    const Json file = Json::parse(readFile(userFile()));
    EXPECT_FALSE(file["keys"]["Favourites"]["keys"].contains("A"));
    EXPECT_TRUE(file["keys"]["Favourites"]["values"].contains("Keep"));
    // Opening the deleted key makes it again, empty.
    s.open("Zorvik\\Favourites\\A\\B\\C");
    EXPECT_FALSE(s.readInt("Depth3", 0, &out, SettingsScopeUser));

    s.open("Zorvik");
    ASSERT_TRUE(s.writeInt("Gone", 1, 0));
    // Deleting ignores case just as reading does, so the second call, with the original spelling,
    // finds nothing.
    EXPECT_TRUE(s.deleteValue("gone", 0));
    EXPECT_FALSE(s.deleteValue("Gone", 0));
    EXPECT_FALSE(s.readInt("Gone", 0, &out, SettingsScopeUser));
    EXPECT_FALSE(s.reserved(0));
}

TEST_F(SettingsTest, NestedDeleteKeyTreeNamesAPath)
{
    RegistrySettings s;
    s.open("Zorvik\\X\\Y\\Z");
    ASSERT_TRUE(s.writeInt("v", 1, 0));
    s.open("Zorvik");
    // Only the last key of the path is removed, here Y together with Z below it.
    EXPECT_TRUE(s.deleteKeyTree("X\\Y", 0));
    s.open("Zorvik\\X");
    EXPECT_TRUE(s.writeInt("w", 2, 0)); // X itself is kept
}

TEST_F(SettingsTest, WritableMachineScope)
{
    RegistrySettings s;
    s.open("Zorvik");
    EXPECT_TRUE(s.machineWritable());
    // The last argument of the write and delete calls picks the target: 0 is the user's file and 1
    // the machine's.
    EXPECT_TRUE(s.writeInt("Machine", 11, 1));
    int32_t out = 0;
    EXPECT_TRUE(s.readInt("Machine", 0, &out, SettingsScopeMachine));
    EXPECT_EQ(out, 11);
    EXPECT_FALSE(s.readInt("Machine", 0, &out, SettingsScopeUser));
    EXPECT_TRUE(std::filesystem::exists(machineFile()));
}

TEST_F(SettingsTest, MachineScopeThatCannotBeMadeRefusesWrites)
{
    // The machine folder cannot exist: a plain file stands where it would go.
    writeFile(folder_.path() + "/machine", "not a folder");
    RegistrySettings s;
    s.open("Zorvik");
    // Opening works with the user's half alone. Machine reads then give the default, and machine
    // writes and deletes return false, without affecting the user's values.
    EXPECT_FALSE(s.hasMachineKey());
    int32_t out = 0;
    EXPECT_FALSE(s.readInt("Anything", 4, &out, SettingsScopeMachine));
    EXPECT_EQ(out, 4);
    EXPECT_FALSE(s.writeInt("Anything", 1, 1));
    EXPECT_FALSE(s.deleteValue("Anything", 1));
    EXPECT_TRUE(std::filesystem::exists(userFile())); // the user's key exists afterwards
    EXPECT_TRUE(s.writeInt("Anything", 1, 0));
}

// Drops to an unprivileged user (when running as root) so that file permissions count.
bool dropPrivileges()
{
    // Root passes over permission bits, so a read-only file would still be writable for it. Any
    // other user has nothing to drop.
    if (::geteuid() != 0)
        return true;
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. The step cannot be taken back, so it belongs in a child process.
    return ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

TEST_F(SettingsTest, ReadOnlyMachineFileAnswersReadsAndRefusesWrites)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The file is written before the modes are tightened. The folder loses its write bit as well,
    // since replacing a file by renaming needs rights on the folder and not on the file.
    writeValues(machineFile(), {{"Installed", {{"dword", 1}}}});
    ::chmod(machineFile().c_str(), 0444);
    ::chmod((folder_.path() + "/machine").c_str(), 0555);
    ::chmod(folder_.path().c_str(), 0755);
    // The process that saves here later runs as a different user, so this folder is opened to
    // everyone.
    std::filesystem::create_directories(folder_.path() + "/user");
    ::chmod((folder_.path() + "/user").c_str(), 0777);
    const std::string before = readFile(machineFile());
    // The death test's child runs the fixture again and leaves without its
    // destructors: the unprivileged part runs in a process of its own, and
    // the child, still privileged, removes its copy of the folder after it.
    EXPECT_EXIT(
        {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // The exit code is the only answer that gets back to the test: 10 means the rights
                // could not be dropped, 3 that a check failed and 11 that the fork or the wait
                // went wrong.
                if (!dropPrivileges())
                    std::_Exit(10);
                RegistrySettings s;
                s.open("Zorvik");
                int32_t out = 0;
                const bool read = s.readInt("Installed", 0, &out, SettingsScopeUserThenMachine) && out == 1;
                const bool refused = !s.writeInt("Installed", 2, 1) && !s.deleteValue("Installed", 1)
                    && !s.deleteKeyTree("Any", 1) && !s.machineWritable();
                // Machine values that cannot be changed must not stop the user's own values from
                // being saved.
                const bool userWorks = s.writeInt("Mine", 3, 0);
                std::_Exit(read && refused && userWorks ? 0 : 3);
            }
            int status = 0;
            const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
            std::error_code ec;
            std::filesystem::remove_all(folder_.path(), ec);
            std::_Exit(waited && WIFEXITED(status) ? WEXITSTATUS(status) : 11);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(machineFile()), before);
    ::chmod((folder_.path() + "/machine").c_str(), 0755);
}

// The message about a damaged file names what is wrong with it.
TEST_F(SettingsTest, DamagedFileMessageNamesWhatIsWrong)
{
    // Random bytes whose brackets alone would count as deep nesting.
    std::string noise(4u << 20, '\0');
    // An xorshift generator with a fixed start gives the same bytes on each run. The start must
    // not be zero, because the shifts and XORs would then yield nothing but zeros.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : noise) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    // The 50000 opening brackets are also unfinished JSON, but the depth is the reason that must
    // be reported. The last row is valid JSON of the wrong kind.
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"random bytes", noise, "(not JSON)"},
        {"cut short", "{ \"values\": { \"A\": {\"dword\": 1} ", "(not JSON)"},
        {"deep brackets", std::string(50000, '['), "(nested too deeply)"},
        {"an array", "[1, 2]", "(not a JSON object)"},
    };
    for (const Case& c : cases) {
        // Starting each round with an empty folder keeps a copy set aside in an earlier round from
        // playing a part.
        std::filesystem::remove_all(folder_.path() + "/user");
        std::filesystem::create_directories(folder_.path() + "/user");
        writeFile(userFile(), c.text);
        ::testing::internal::CaptureStderr();
        {
            // The store is opened and closed while stderr is captured, since the message comes
            // from loading the file.
            RegistrySettings s;
            s.open("Zorvik");
        }
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find(c.reason), std::string::npos) << c.name << ": " << errors;
        // Both sides must agree, so the depth message has to appear in its own row and in no
        // other.
        EXPECT_EQ(errors.find("nested too deeply") != std::string::npos,
            std::string(c.reason) == "(nested too deeply)")
            << c.name;
    }
}

TEST_F(SettingsTest, DamagedFileIsMovedAsideAndDefaultsUsed)
{
    writeFile(userFile(), "{ \"values\": { \"A\": {\"dword\": 1} "); // cut short
    RegistrySettings s;
    s.open("Zorvik");
    int32_t out = 0;
    EXPECT_FALSE(s.readInt("A", 9, &out, SettingsScopeUser));
    EXPECT_EQ(out, 9);
    bool movedAside = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path() + "/user")) {
        const std::string name = entry.path().filename();
        // The end of the name is not known in advance, so the copy is found by its prefix. It must
        // hold the damaged text byte for byte.
        if (name.rfind("Zorvik.json.damaged-", 0) == 0) {
            movedAside = true;
            EXPECT_EQ(readFile(entry.path()), "{ \"values\": { \"A\": {\"dword\": 1} ");
        }
    }
    EXPECT_TRUE(movedAside);
    // After the damaged file has been moved away, the same store goes on working and can save a
    // new one.
    EXPECT_TRUE(s.writeInt("A", 2, 0));
    EXPECT_TRUE(s.readInt("A", 9, &out, SettingsScopeUser));
    EXPECT_EQ(out, 2);
}

TEST_F(SettingsTest, WrongTypedEntryIsKeptBeforeTheFileIsReplaced)
{
    // This file is valid JSON with a single bad entry, so its good values stay usable and it is
    // not treated as damaged as a whole.
    const std::string original
        = Json{{"values", {{"Good", {{"dword", 5}}}, {"Bad", {{"dword", "five"}}}}}}.dump();
    writeFile(userFile(), original);
    RegistrySettings s;
    s.open("Zorvik");
    int32_t out = 0;
    EXPECT_TRUE(s.readInt("Good", 0, &out, SettingsScopeUser));
    EXPECT_EQ(out, 5);
    EXPECT_FALSE(s.readInt("Bad", 7, &out, SettingsScopeUser));
    EXPECT_EQ(out, 7);
    // This save replaces the file, and the bad entry would be lost with it, so the original
    // contents must be copied aside first.
    EXPECT_TRUE(s.writeInt("Bad", 6, 0));
    std::size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path() + "/user")) {
        if (entry.path().filename().string().rfind("Zorvik.json.damaged-", 0) == 0) {
            ++kept;
            EXPECT_EQ(readFile(entry.path()), original);
        }
    }
    EXPECT_EQ(kept, 1u);
    EXPECT_TRUE(s.writeInt("Other", 1, 0)); // the second save keeps nothing more
    kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path() + "/user"))
        kept += entry.path().filename().string().rfind("Zorvik.json.damaged-", 0) == 0;
    EXPECT_EQ(kept, 1u);
}

TEST_F(SettingsTest, GlobalStoreLifecycle)
{
    EXPECT_EQ(gpSettings, nullptr);
    // Destroying the global store succeeds when there is none, so it can be called again without a
    // check.
    EXPECT_TRUE(gpDestroySettings());
    ASSERT_TRUE(gpCreateSettings("Zorvik", "unused"));
    ASSERT_TRUE(gpSettings->writeInt("InProduct", 1, 0));
    // The same object moves to another key, so pointers to the store stay valid. Reads now look in
    // Browser, where InProduct does not exist.
    SettingsStore* reopened = gpOpenSettings("Zorvik\\Browser");
    EXPECT_EQ(reopened, gpSettings);
    int32_t out = 0;
    EXPECT_FALSE(gpSettings->readInt("InProduct", 0, &out, SettingsScopeUser));
    ASSERT_TRUE(gpSettings->writeInt("InBrowser", 2, 0));
    gpOpenSettings("Zorvik");
    EXPECT_TRUE(gpSettings->readInt("InProduct", 0, &out, SettingsScopeUser));
    EXPECT_TRUE(gpDestroySettings());
    EXPECT_EQ(gpSettings, nullptr);
    EXPECT_TRUE(gpDestroySettings());
    // Opening a key needs an existing global store; it returns null and does not create one.
    EXPECT_EQ(gpOpenSettings("Zorvik"), nullptr);
}

TEST_F(SettingsTest, ProductNamesCannotLeaveTheFolder)
{
    RegistrySettings s;
    // Taken literally, this path would put the file outside the user's folder.
    s.open("..\\..\\etc");
    EXPECT_TRUE(s.writeInt("v", 1, 0));
    // ".." becomes "_" and the rest are nested keys of that product.
    EXPECT_TRUE(std::filesystem::exists(folder_.path() + "/user/_.json"));
}

// A child process saves settings again and again; the parent kills it at
// random moments. Whatever moment the kill hits, the file loads and holds
// either the old or the new contents of a save, never anything else.
TEST_F(SettingsTest, KilledDuringSavesAlwaysLeavesALoadableFile)
{
    std::mt19937 random(1234);
    {
        // This store is closed before the first fork, so the child does not inherit an open one.
        RegistrySettings s;
        s.open("Zorvik");
        ASSERT_TRUE(s.writeInt("Counter", 0, 0));
        ASSERT_TRUE(s.writeString("Blob", std::string(20000, 'b'), 0));
    }
    int32_t lastSeen = 0;
    for (int round = 0; round < 100; ++round) {
        // The child says when its first round is saved, so that the kill below
        // lands at a random moment of its later saves however slow the disk is.
        int started[2];
        // The pipe carries a single byte from the child to the parent.
        ASSERT_EQ(::pipe(started), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(started[0]);
            RegistrySettings s;
            s.open("Zorvik");
            int32_t counter = 0;
            // The child goes on counting from the number on disk, so the counter grows from round
            // to round and can be compared with lastSeen.
            s.readInt("Counter", 0, &counter, SettingsScopeUser);
            for (;;) {
                ++counter;
                // Both values of one round carry the same number.
                s.writeString(
                    "Blob", std::string(20000 + counter % 7, static_cast<char>('a' + counter % 26)), 0);
                // The two values are two separate saves with the blob first, so a kill between
                // them leaves a blob that is one round ahead of the counter.
                s.writeInt("Counter", counter, 0);
                if (started[1] >= 0) {
                    const char one = 1;
                    (void)!::write(started[1], &one, 1);
                    ::close(started[1]);
                    // -1 marks the message as sent, so later passes neither write to nor close the
                    // descriptor again.
                    started[1] = -1;
                }
            }
        }
        ::close(started[1]);
        // The read waits for the child's byte, or returns at end of file if the child dies first.
        // The second case works only because the parent has closed its own write end above.
        char one = 0;
        (void)!::read(started[0], &one, 1);
        ::close(started[0]);
        ::usleep(static_cast<useconds_t>(random() % 20000));
        ::kill(child, SIGKILL);
        // Waiting for the child reaps it and makes sure that it has stopped writing before the
        // file is examined.
        int status = 0;
        ::waitpid(child, &status, 0);

        const std::string text = readFile(userFile());
        // With false as the third argument, a parse error gives a discarded value instead of an
        // exception, so the round can be reported.
        const Json file = Json::parse(text, nullptr, false);
        ASSERT_FALSE(file.is_discarded()) << "round " << round;
        RegistrySettings s;
        s.open("Zorvik");
        int32_t counter = -1;
        ASSERT_TRUE(s.readInt("Counter", -1, &counter, SettingsScopeUser)) << "round " << round;
        std::string blob;
        ASSERT_TRUE(s.readString("Blob", "", &blob, SettingsScopeUser));
        // A save that was seen once must not be undone by a later kill, though a round may bring
        // no new one.
        EXPECT_GE(counter, lastSeen);
        lastSeen = counter;
        // The blob is the counter's own or that of the round after it.
        const bool same = blob.size() == static_cast<std::size_t>(20000 + counter % 7)
            && blob[0] == static_cast<char>('a' + counter % 26);
        // With counter 30 the blob has 20002 characters of 'e'; if the kill came before the
        // counter's save, it is round 31's, 20003 characters of 'f'.
        const int32_t next = counter + 1;
        const bool nextOne = blob.size() == static_cast<std::size_t>(20000 + next % 7)
            && blob[0] == static_cast<char>('a' + next % 26);
        // The blob written before the first round needs its own case: for counter 0 the rule asks
        // for 'a', and for counter 1 it asks for 20001 characters.
        EXPECT_TRUE(same || nextOne || (counter == 0 && blob == std::string(20000, 'b')))
            << "round " << round;
    }
    EXPECT_GT(lastSeen, 0);
    // Temporary files of the killed writers are cleared by the next writer's open.
    RegistrySettings s;
    s.open("Zorvik");
    std::size_t temporaries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path() + "/user"))
        temporaries += entry.path().filename().string().find(".tmp-") != std::string::npos;
    EXPECT_EQ(temporaries, 0u);
}

} // namespace

namespace {

TEST_F(SettingsTest, RewritingTheSameValueLeavesTheFileAlone)
{
    RegistrySettings s;
    s.open("Zorvik");
    ASSERT_TRUE(s.writeInt("Same", 4, 0));
    // The keyword struct is needed here because stat is also the name of a function.
    struct stat before { };
    ASSERT_EQ(::stat(userFile().c_str(), &before), 0);
    ::usleep(20000);
    EXPECT_TRUE(s.writeInt("Same", 4, 0));
    // Names ignore case, so this is the same value again and not a second one.
    EXPECT_TRUE(s.writeInt("same", 4, 0));
    struct stat after { };
    ASSERT_EQ(::stat(userFile().c_str(), &after), 0);
    // Not replaced by a new file.
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    // The float 4.0 has the bits 0x40800000, which differ from the integer 4, so this is a real
    // change and the file is replaced.
    EXPECT_TRUE(s.writeFloat("Same", 4.0f, 0)); // another value: saved
    ASSERT_EQ(::stat(userFile().c_str(), &after), 0);
    EXPECT_TRUE(
        before.st_mtim.tv_sec != after.st_mtim.tv_sec || before.st_mtim.tv_nsec != after.st_mtim.tv_nsec);
    int32_t out = 0;
    EXPECT_TRUE(s.readInt("Same", 0, &out, SettingsScopeUser));
    EXPECT_EQ(static_cast<uint32_t>(out), 0x40800000u);
}

TEST_F(SettingsTest, ABatchSavesEveryValueOnceAtItsEnd)
{
    RegistrySettings s;
    s.open("Zorvik");
    ASSERT_TRUE(s.writeInt("Before", 1, 0));
    const std::string saved = readFile(userFile());
    {
        // Batches nest, and the file is saved when the outermost one ends. The inner commit
        // therefore returns true without touching the disk.
        SettingsBatch batch(s);
        SettingsBatch nested(s);
        for (int i = 0; i < 120; ++i)
            ASSERT_TRUE(s.writeInt(("Option" + std::to_string(i)).c_str(), i, 0));
        // A deletion is held back in the same way as a write, so the file still shows the old
        // value until the outer commit.
        ASSERT_TRUE(s.deleteValue("Before", 0));
        EXPECT_TRUE(nested.commit());
        // Still inside the outer batch: the values are in the store, not yet on disk.
        int32_t out = -1;
        EXPECT_TRUE(s.readInt("Option119", 0, &out, SettingsScopeUser));
        EXPECT_EQ(out, 119);
        EXPECT_EQ(readFile(userFile()), saved);
        EXPECT_TRUE(batch.commit());
    }
    // A second store reads the file for itself, so it sees what was saved and not what the first
    // store holds in memory.
    RegistrySettings fresh;
    fresh.open("Zorvik");
    for (int i = 0; i < 120; ++i) {
        int32_t out = -1;
        EXPECT_TRUE(fresh.readInt(("Option" + std::to_string(i)).c_str(), 0, &out, SettingsScopeUser));
        EXPECT_EQ(out, i);
    }
    int32_t gone = 0;
    EXPECT_FALSE(fresh.readInt("Before", 0, &gone, SettingsScopeUser));
}

TEST_F(SettingsTest, ABatchLeftOpenWhenTheStoreClosesIsSaved)
{
    {
        RegistrySettings s;
        s.open("Zorvik");
        // Nothing ends this batch by hand; closing the store at the end of the block has to save
        // what is pending.
        s.beginBatch();
        ASSERT_TRUE(s.writeString("Pending", "kept", 0));
    }
    RegistrySettings fresh;
    fresh.open("Zorvik");
    std::string out;
    EXPECT_TRUE(fresh.readString("Pending", "", &out, SettingsScopeUser));
    EXPECT_EQ(out, "kept");
}

} // namespace

// Damaged settings must neither be lost nor multiply, and nothing may make the
// store crash or fill the disk.
namespace {

// Counts the names that begin with the file's own name and the damaged mark, whatever follows.
// Only the given folder is searched, not its subfolders.
std::size_t countDamagedCopies(const std::string& folder, const char* file = "Zorvik.json")
{
    const std::string prefix = std::string(file) + ".damaged-";
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        n += entry.path().filename().string().rfind(prefix, 0) == 0;
    return n;
}

// Runs `body` in a child without root rights with stderr going to a file, and
// answers the child's exit code (10 when the rights could not be dropped) and
// what it wrote on stderr.
std::pair<int, std::string> runUnprivileged(const std::string& folder, const std::function<int()>& body)
{
    const std::string errors = folder + "/stderr.txt";
    const pid_t child = ::fork();
    if (child == 0) {
        // The output file is opened while the rights are still there, since the unprivileged user
        // may not be allowed to create it in this folder.
        if (!std::freopen(errors.c_str(), "w", stderr))
            std::_Exit(11);
        if (!dropPrivileges())
            std::_Exit(10);
        const int code = body();
        // _Exit does not flush streams, so messages still in a buffer would be missing from the
        // file that the parent reads.
        std::fflush(stderr);
        std::_Exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that was ended by a signal, as in a crash, gives -1, which matches none of the
    // expected codes.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(errors)};
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(SettingsTest, UnreadableFileIsKeptAndTheStoreIsReadOnlyForTheRun)
{
    // The file gets mode 0000 while its folder stays writable. Replacing the file would therefore
    // be possible, and the refusal must come from the store itself.
    writeValues(userFile(), {{"Mine", {{"dword", 42}}}});
    const std::string before = readFile(userFile());
    ::chmod(folder_.path().c_str(), 0755);
    ::chmod((folder_.path() + "/user").c_str(), 0777);
    ::chmod(userFile().c_str(), 0000);
    const auto [code, errors] = runUnprivileged(folder_.path() + "/user", [] {
        bool refused = true;
        // The message is limited per process and not per store, so the loop runs inside a single
        // child.
        for (int run = 0; run < 3; ++run) { // three opens, one message
            RegistrySettings s;
            s.open("Zorvik");
            int32_t out = 0;
            refused = refused && !s.readInt("Mine", 7, &out, SettingsScopeUser) && out == 7;
            refused = refused && !s.writeInt("Mine", 1, 0) && !s.deleteValue("Mine", 0);
        }
        return refused ? 0 : 3;
    });
    ::chmod(userFile().c_str(), 0644);
    // Without the drop to an unprivileged user the permission bits prove nothing, so the test is
    // skipped and not failed. The mode is restored first, which lets the file be read again below.
    if (code == 10)
        GTEST_SKIP() << "cannot drop root rights";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(occurrences(errors, "cannot be read"), 1u) << errors;
    EXPECT_EQ(readFile(userFile()), before);
    EXPECT_EQ(countDamagedCopies(folder_.path() + "/user"), 0u);
}

TEST_F(SettingsTest, SomethingElseAtTheFilesPlaceIsLeftAlone)
{
    std::filesystem::create_directories(userFile()); // a folder where the file should be
    writeFile(userFile() + "/inside", "precious");
    RegistrySettings s;
    s.open("Zorvik");
    // The store cannot save to a path that is taken by a folder. It must refuse without moving the
    // folder aside as if it were a damaged file.
    EXPECT_FALSE(s.writeInt("A", 1, 0));
    EXPECT_TRUE(std::filesystem::is_directory(userFile()));
    EXPECT_EQ(readFile(userFile() + "/inside"), "precious");
    EXPECT_EQ(countDamagedCopies(folder_.path() + "/user"), 0u);
}

TEST_F(SettingsTest, ASaveThatCannotBeWrittenIsReportedOnce)
{
    writeValues(userFile(), {{"Mine", {{"dword", 42}}}});
    ::chmod(folder_.path().c_str(), 0755);
    ::chmod((folder_.path() + "/user").c_str(), 0555);
    // The user's folder is read-only here, so a save fails although the file can still be read.
    // The stderr file goes one level higher, where the test can write.
    const auto [code, errors] = runUnprivileged(folder_.path(), [] {
        bool ok = true;
        for (int run = 0; run < 3; ++run) {
            RegistrySettings s;
            s.open("Zorvik");
            int32_t out = 0;
            ok = ok && s.readInt("Mine", 0, &out, SettingsScopeUser) && out == 42;
            ok = ok && !s.writeInt("Other", 1, 0);
        }
        return ok ? 0 : 3;
    });
    ::chmod((folder_.path() + "/user").c_str(), 0755);
    if (code == 10)
        GTEST_SKIP() << "cannot drop root rights";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(occurrences(errors, "cannot be written"), 1u) << errors;
}

// A file nested far deeper than any key tree is refused before it is parsed:
// no crash, the file is kept aside once, the store starts empty and works.
TEST_F(SettingsTest, NestingBeyondTheStoresDepthIsRefused)
{
    // Each level adds 13 opening and 2 closing characters, so the reserve of 16 per level holds
    // the whole text of about 1.5 million.
    constexpr int kLevels = 100000;
    std::string deep;
    deep.reserve(kLevels * 16);
    for (int i = 0; i < kLevels; ++i)
        deep += "{\"keys\":{\"a\":";
    deep += "{}";
    for (int i = 0; i < kLevels; ++i)
        deep += "}}";
    writeFile(userFile(), deep);
    for (int run = 0; run < 3; ++run) {
        RegistrySettings s;
        s.open("Zorvik");
        int32_t out = 0;
        // Run 0 finds no usable file, gets the default 5 and writes 0. Run 1 reads that 0 and
        // writes 1, and run 2 reads 1, so each later run sees run - 1.
        EXPECT_EQ(s.readInt("A", 5, &out, SettingsScopeUser), run > 0);
        EXPECT_EQ(out, run > 0 ? run - 1 : 5);
        EXPECT_TRUE(s.writeInt("A", run, 0));
    }
    // Only the first run meets the deep file; the others load the small one that replaced it, so
    // no second copy appears.
    EXPECT_EQ(countDamagedCopies(folder_.path() + "/user"), 1u);
    EXPECT_LT(std::filesystem::file_size(userFile()), 200u);

    // Through the store itself: 64 key levels are held, 65 are refused.
    auto file = oslayer::SettingsFile::open(folder_.path() + "/direct.json", true);
    oslayer::SettingsKeyPath path(64, "k");
    EXPECT_TRUE(file->writeValue(path, "v", oslayer::SettingsValue::fromDword(1)));
    // This adds the 65th level, one more than a path may have.
    path.push_back("k");
    EXPECT_FALSE(file->createKey(path));
    EXPECT_FALSE(file->writeValue(path, "v", oslayer::SettingsValue::fromDword(1)));
    auto again = oslayer::SettingsFile::open(folder_.path() + "/direct.json", false);
    // Back at 64 levels, the value must be intact in spite of the two refused calls.
    path.pop_back();
    ASSERT_TRUE(again->readValue(path, "v"));
    EXPECT_EQ(again->readValue(path, "v")->dword, 1u);
}

// A large file whose values nest deeply (within what parses) holds malformed
// entries: they are dropped, not written back, and saving again and again
// neither grows the file nor adds copies. The same damaged contents coming back
// are not copied a second time.
TEST_F(SettingsTest, MalformedEntriesAreDroppedAndKeptOnce)
{
    // The nesting is shallow enough to parse, but the entry's outer member "x" names no value
    // type, so the entry is malformed.
    std::string nested = "{\"dword\":1}";
    for (int i = 0; i < 100; ++i)
        nested = "{\"x\":" + nested + "}";
    Json values = Json::object();
    values["Good"] = {{"dword", 5}};
    // Each entry is 11 + 100 * 6 = 611 characters long, so 1020 of them exceed the 600000 required
    // below.
    for (int i = 0; i < 1020; ++i)
        values["Bad" + std::to_string(i)] = Json::parse(nested);
    const std::string original = Json{{"values", values}}.dump();
    ASSERT_GT(original.size(), 600u * 1000u); // about the size of the file that once filled a disk
    // The second pass puts the same damaged contents back after they were cleaned up. The copy
    // from the first pass already holds them, so the count stays at 1.
    for (int copyBack = 0; copyBack < 2; ++copyBack) {
        writeFile(userFile(), original);
        for (int run = 0; run < 5; ++run) {
            RegistrySettings s;
            s.open("Zorvik");
            int32_t out = 0;
            EXPECT_TRUE(s.readInt("Good", 0, &out, SettingsScopeUser));
            EXPECT_EQ(out, 5);
            EXPECT_FALSE(s.readInt("Bad0", 9, &out, SettingsScopeUser));
            // The first save of a pass writes the file without the malformed entries, and the
            // later runs load that small file.
            EXPECT_TRUE(s.writeInt("Run", run, 0));
        }
        EXPECT_LT(std::filesystem::file_size(userFile()), 200u);
        EXPECT_EQ(countDamagedCopies(folder_.path() + "/user"), 1u) << "copy back " << copyBack;
    }
}

// Several stores on one damaged file (one per open key of the program) keep
// one copy of the damaged original, and that copy is the original.
TEST_F(SettingsTest, ManyStoresOnOneDamagedFileKeepOneCopy)
{
    const std::string original
        = Json{{"values", {{"Good", {{"dword", 5}}}, {"Bad", {{"dword", "five"}}}}}}.dump();
    writeFile(userFile(), original);
    {
        // All four stores are opened while the file is still damaged and write only afterwards, so
        // each has met the bad entry before the first save repairs the file.
        std::vector<std::unique_ptr<RegistrySettings>> stores;
        for (int i = 0; i < 4; ++i) {
            stores.push_back(std::make_unique<RegistrySettings>());
            stores.back()->open(("Zorvik\\Part" + std::to_string(i)).c_str());
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(stores[static_cast<std::size_t>(i)]->writeInt("V", i, 0));
    }
    EXPECT_EQ(countDamagedCopies(folder_.path() + "/user"), 1u);
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path() + "/user")) {
        if (entry.path().filename().string().rfind("Zorvik.json.damaged-", 0) == 0) {
            // The copy must not come from a file that one of the other stores had already saved
            // again.
            EXPECT_EQ(readFile(entry.path()), original);
        }
    }
}

// Opening other keys of the same product keeps the store's files, so a batch
// spans them and the file is written once.
TEST_F(SettingsTest, ABatchSpansReopenedKeys)
{
    RegistrySettings s;
    s.open("Zorvik");
    ASSERT_TRUE(s.writeInt("Before", 1, 0));
    const std::string saved = readFile(userFile());
    struct stat before { };
    ASSERT_EQ(::stat(userFile().c_str(), &before), 0);
    {
        // No commit is called: leaving the block ends the batch, and that has to save it.
        SettingsBatch batch(s);
        s.writeInt("Top", 1, 0);
        // Moving to another key of the same product must neither end the batch nor save the file
        // early.
        s.open("Zorvik\\lists");
        s.writeInt("Item", 2, 0);
        s.open("Zorvik");
        EXPECT_EQ(readFile(userFile()), saved);
    }
    struct stat after { };
    ASSERT_EQ(::stat(userFile().c_str(), &after), 0);
    // A save puts a new file in the old one's place, so a changed inode number shows that the
    // batch was written.
    EXPECT_NE(before.st_ino, after.st_ino);
    RegistrySettings fresh;
    fresh.open("Zorvik\\lists");
    int32_t out = 0;
    EXPECT_TRUE(fresh.readInt("Item", 0, &out, SettingsScopeUser));
    EXPECT_EQ(out, 2);
}

} // namespace
