// The browser's roots from the system: the user's desktop and documents
// folders, and the drive list made from the mount table.
#include "oslayer/Mounts.h"
#include "oslayer/UserDirs.h"

#include <gtest/gtest.h>

namespace oslayer {
namespace {

TEST(UserDirs, ReadsHomeRelativeAndAbsoluteEntriesAndSkipsDamage)
{
    // The comment line and the music key must not disturb the lookup of the two keys asked for.
    // With /home/u as home, $HOME/My Desk becomes /home/u/My Desk, space included, and /srv/docs/
    // loses its closing slash.
    const std::string text = "# written by xdg-user-dirs-update\n"
                             "XDG_DESKTOP_DIR=\"$HOME/My Desk\"\n"
                             "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n"
                             "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
    EXPECT_EQ(parseUserDir(text, UserDir::Desktop, "/home/u"), "/home/u/My Desk");
    EXPECT_EQ(parseUserDir(text, UserDir::Documents, "/home/u"), "/srv/docs");

    struct Case {
        const char* text;
        const char* desktop;
    };
    // An empty result covers a damaged line as well as an absent key, so a caller cannot tell the
    // two apart.
    const Case cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/u"},
        {"XDG_DESKTOP_DIR=\"$HOMEX/a\"\n", ""}, // not $HOME
        {"XDG_DESKTOP_DIR=\"relative/a\"\n", ""}, // neither form the file allows
        {"XDG_DESKTOP_DIR=\"$HOME/unclosed\n", ""}, // damaged line
        {"XDG_DESKTOP_DIR $HOME/x\n", ""}, // no assignment
        {"XDG_DESKTOP_DIRX=\"/x\"\n", ""}, // another key
        {"XDG_DESKTOP_DIR=\"/a\"\nXDG_DESKTOP_DIR=\"/b\"\n", "/b"}, // the last one holds
        {"XDG_DESKTOP_DIR=\"/q\\\"x\"\n", "/q\"x"}, // an escaped quote
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseUserDir(c.text, UserDir::Desktop, "/home/u"), c.desktop) << c.text;
    // An empty home must give no folder at all; putting it in front as it is would turn $HOME/x
    // into /x.
    EXPECT_EQ(parseUserDir("XDG_DESKTOP_DIR=\"$HOME/x\"\n", UserDir::Desktop, ""), ""); // no home
}

TEST(UserDirs, FallsBackToTheHomeFoldersWithoutAConfiguration)
{
    const char* oldHome = std::getenv("HOME");
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    // The values are copied before setenv runs, since setenv may invalidate what getenv returned.
    // From here on the two pointers only record whether each variable was set.
    const std::string savedHome = oldHome ? oldHome : "", savedConfig = oldConfig ? oldConfig : "";
    ::setenv("HOME", "/nonexistent-home-zv", 1);
    ::setenv("XDG_CONFIG_HOME", "/nonexistent-config-zv", 1);
    EXPECT_EQ(userDir(UserDir::Desktop), "/nonexistent-home-zv/Desktop");
    EXPECT_EQ(userDir(UserDir::Documents), "/nonexistent-home-zv/Documents");
    // A variable that was absent is removed again, not set to an empty string, so later tests see
    // the environment unchanged.
    oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
    oldConfig ? ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Drives, KindsLabelsAndFilteringFromAMountTable)
{
    // The rows follow the layout of /proc/self/mountinfo. Of the 15 lines ten become drives: proc,
    // tmpfs, the folder bound at /bound, the second /data and the garbage line drop out. The octal
    // escape 040 stands for a space, so the last drive must come back as "Disk Two".
    const std::string table
        = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
          "23 22 0:5 / /proc rw - proc proc rw\n"
          "24 22 8:17 / /data rw - xfs /dev/sdb1 rw\n"
          "25 22 11:0 / /mnt/cd ro - iso9660 /dev/sr0 ro\n"
          "26 22 11:1 / /mnt/bd ro - udf /dev/sr1 ro\n"
          "27 22 8:33 / /media/u/STICK rw - vfat /dev/sdc1 rw\n"
          "28 22 8:49 / /mnt/card rw - exfat /dev/sdd1 rw\n"
          "29 22 0:50 / /net/share rw - nfs4 server:/export rw\n"
          "30 22 0:51 / /mnt/smb rw - cifs //nas/music rw\n"
          "31 22 0:52 / /mnt/ssh rw - fuse.sshfs u@host: rw\n"
          "32 22 0:53 / /run/media/u/Disk\\040Two rw - ext4 /dev/sde1 rw\n"
          "33 22 8:1 /home/u/sub /bound rw - ext4 /dev/sda1 rw\n" // bind mount of a folder
          "34 22 0:60 / /tmp rw - tmpfs tmpfs rw\n"
          "35 22 8:17 / /data rw - xfs /dev/sdb1 rw\n" // mounted again on the same path
          "garbage line\n";
    DriveProbe probe;
    // The answers come from the test, so no real device is needed. The label "Samples" gives the
    // text "Samples (/data)"; an empty label leaves the mount path alone as the text.
    probe.label
        = [](const std::string& device) { return device == "/dev/sdb1" ? std::string("Samples") : ""; };
    // The probe denies /dev/sdc1 and /dev/sde1, so /media/u/STICK and "/run/media/u/Disk Two" can
    // only become removable through their table rows.
    probe.removable = [](const std::string& device) { return device == "/dev/sdd1"; };
    const std::vector<Drive> drives = parseDrives(table, probe);
    struct Want {
        const char* mount;
        const char* text;
        Drive::Kind kind;
    };
    const Want want[] = {
        {"/", "/", Drive::Fixed},
        {"/data", "Samples (/data)", Drive::Fixed},
        {"/mnt/cd", "/mnt/cd", Drive::CdRom},
        {"/mnt/bd", "/mnt/bd", Drive::CdRom},
        {"/media/u/STICK", "/media/u/STICK", Drive::Removable},
        {"/mnt/card", "/mnt/card", Drive::Removable},
        {"/net/share", "/net/share", Drive::Network},
        {"/mnt/smb", "/mnt/smb", Drive::Network},
        {"/mnt/ssh", "/mnt/ssh", Drive::Network},
        {"/run/media/u/Disk Two", "/run/media/u/Disk Two", Drive::Removable},
    };
    // The sizes must agree before the loop, which indexes want by the length of drives. The order
    // of the table is expected to be kept.
    ASSERT_EQ(drives.size(), std::size(want));
    for (std::size_t i = 0; i < drives.size(); ++i) {
        EXPECT_EQ(drives[i].mountPath, want[i].mount) << i;
        EXPECT_EQ(drives[i].text, want[i].text) << i;
        EXPECT_EQ(drives[i].kind, want[i].kind) << i;
    }
    // "/" is there even when the table is empty or unreadable.
    const std::vector<Drive> none = parseDrives("", probe);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].text, "/");
}

} // namespace
} // namespace oslayer
