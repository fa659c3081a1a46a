#include "ZuShared/system/NSystemDirectories.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/system/NSystemDirectoriesLinux.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/ZuShared/system/ScopedEnvironment.h"
#include "tests/support/NLogCapture.h"

using filetest::TemporaryDirectory;
using filetest::text;

namespace {

std::string servicesText(void (NSystemDirectories::*operation)(NSmartPtr<NString>&))
{
    NSmartPtr<NSystemDirectories> directories;
    NSystemDirectories::newInstance(directories);
    NSmartPtr<NString> answer;
    ((*directories).*operation)(answer);
    return text(answer);
}

} // namespace

TEST(NSystemDirectories, FollowTheXDGVariables)
{
    TemporaryDirectory home;
    ScopedEnvironment environment;
    environment.set("HOME", home.path().c_str());
    environment.set("XDG_CONFIG_HOME", nullptr);
    environment.set("XDG_DATA_HOME", "/data/home/");
    environment.set("XDG_STATE_HOME", "/state/home");
    environment.set("XDG_CACHE_HOME", "/cache/home");
    environment.set("XDG_DESKTOP_DIR", nullptr);
    environment.set("XDG_DOWNLOAD_DIR", nullptr);
    environment.set("XDG_DOCUMENTS_DIR", nullptr);

    NSmartPtr<NSystemDirectories> directories;
    NSystemDirectories::newInstance(directories);
    ASSERT_TRUE(directories);
    EXPECT_STREQ(directories->className(), "NSystemDirectoriesLinux");
    NSmartPtr<NSystemDirectories> another;
    NSystemDirectories::newInstance(another);
    EXPECT_NE(directories.get(), another.get()) << "a new instance per request";

    EXPECT_EQ(servicesText(&NSystemDirectories::homeDirectory), home.path());
    EXPECT_EQ(servicesText(&NSystemDirectories::logsDirectory), "/state/home");
    EXPECT_EQ(servicesText(&NSystemDirectories::cachesDirectory), "/cache/home");
    EXPECT_EQ(servicesText(&NSystemDirectories::volumesDirectory), "/media");
    // No user-dirs file: the English defaults under home.
    EXPECT_EQ(servicesText(&NSystemDirectories::desktopDirectory), home.join("Desktop"));
    EXPECT_EQ(servicesText(&NSystemDirectories::downloadsDirectory), home.join("Downloads"));
    EXPECT_EQ(servicesText(&NSystemDirectories::userDocumentsDirectory), home.join("Documents"));
    EXPECT_EQ(servicesText(&NSystemDirectories::documentsFolder), home.join("Documents/"));

    // Relative values are not XDG directories: the defaults apply.
    environment.set("XDG_STATE_HOME", "relative/state");
    environment.set("XDG_CACHE_HOME", "");
    EXPECT_EQ(servicesText(&NSystemDirectories::logsDirectory), home.join(".local/state"));
    EXPECT_EQ(servicesText(&NSystemDirectories::cachesDirectory), home.join(".cache"));
}

TEST(NSystemDirectories, ReadTheUserDirectoriesFile)
{
    TemporaryDirectory home;
    ScopedEnvironment environment;
    environment.set("HOME", home.path().c_str());
    environment.set("XDG_CONFIG_HOME", home.join("config").c_str());
    environment.set("XDG_DOWNLOAD_DIR", "/from/environment");
    environment.set("XDG_DESKTOP_DIR", nullptr);
    environment.set("XDG_DOCUMENTS_DIR", nullptr);
    ASSERT_EQ(mkdir(home.join("config").c_str(), 0700), 0);
    ASSERT_TRUE(filetest::writeBytes(home.join("config/user-dirs.dirs"),
        "# written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
        "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n"
        "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente mit \\\"Zitat\\\"\"\n"));

    EXPECT_EQ(servicesText(&NSystemDirectories::desktopDirectory), home.join("Schreibtisch"));
    EXPECT_EQ(servicesText(&NSystemDirectories::userDocumentsDirectory), home.join("Dokumente mit \"Zitat\""));
    EXPECT_EQ(servicesText(&NSystemDirectories::documentsFolder), home.join("Dokumente mit \"Zitat\"/"));
    // Not in the file: the environment's variable.
    EXPECT_EQ(servicesText(&NSystemDirectories::downloadsDirectory), "/from/environment");
}

TEST(NSystemDirectories, UserDirectoryLinesThatAreNotPaths)
{
    struct Case {
        const char* text;
        const char* answer;
    };
    const Case cases[] = {
        { "XDG_MUSIC_DIR=\"$HOME/Musik\"", "/home/u/Musik" },
        { "  XDG_MUSIC_DIR=\"/abs/music\"  ", "/abs/music" },
        { "XDG_MUSIC_DIR=\"$HOME/\"", "/home/u" },
        { "XDG_MUSIC_DIR=\"$HOMEWORK/x\"", "" },
        { "XDG_MUSIC_DIR=\"relative\"", "" },
        { "XDG_MUSIC_DIR=$HOME/unquoted", "" },
        { "XDG_MUSIC_DIR=\"$HOME/unterminated", "" },
        { "#XDG_MUSIC_DIR=\"/commented\"", "" },
        { "XDG_MUSIC_DIRECTORY=\"/other/key\"", "" },
        { "XDG_MUSIC_DIR=\"/first\"\nXDG_MUSIC_DIR=\"bad\"", "/first" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NSystemDirectoriesLinux::userDirectoryFromText(c.text, "XDG_MUSIC_DIR", "/home/u"), c.answer);
    }
}

TEST(NSystemDirectories, HomeFromTheUserDatabase)
{
    ScopedEnvironment environment;
    environment.set("HOME", nullptr);
    passwd* entry = getpwuid(getuid());
    ASSERT_TRUE(entry);
    std::string expected = entry->pw_dir;
    while (expected.size() > 1 && expected.back() == '/')
        expected.pop_back();
    EXPECT_EQ(servicesText(&NSystemDirectories::homeDirectory), expected);
    environment.set("HOME", "/somewhere/else/");
    EXPECT_EQ(servicesText(&NSystemDirectories::homeDirectory), "/somewhere/else");
    EXPECT_EQ(servicesText(&NSystemDirectories::userHomeDirectory), expected) << "the database, not $HOME";
}

TEST(NSystemDirectories, TemporaryDirectory)
{
    ScopedEnvironment environment;
    environment.set("TMPDIR", "/var/tmp/user/");
    EXPECT_EQ(servicesText(&NSystemDirectories::temporaryDirectory), "/var/tmp/user/");
    environment.set("TMPDIR", "/var/tmp/user");
    EXPECT_EQ(servicesText(&NSystemDirectories::temporaryDirectory), "/var/tmp/user");
    environment.set("TMPDIR", nullptr);
    EXPECT_EQ(servicesText(&NSystemDirectories::temporaryDirectory), "/tmp");
    environment.set("TMPDIR", "");
    EXPECT_EQ(servicesText(&NSystemDirectories::temporaryDirectory), "/tmp");
}

TEST(NSystemDirectories, ExecutableAndResources)
{
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    ASSERT_GT(length, 0);
    std::string executable(buffer, size_t(length));
    EXPECT_EQ(servicesText(&NSystemDirectories::executablePath), executable);
    std::string name = executable.substr(executable.rfind('/') + 1);
    std::string directory = executable.substr(0, executable.rfind('/'));
    std::string prefix = directory.substr(0, directory.rfind('/'));
    EXPECT_EQ(servicesText(&NSystemDirectories::resourcesFolder), prefix + "/share/" + name + "/");
}

TEST(NSystemDirectories, ApplicationSupportIsMadeWithItsParents)
{
    TemporaryDirectory root;
    ScopedEnvironment environment;
    std::string data = root.join("deep/er/data");
    environment.set("XDG_DATA_HOME", data.c_str());
    NSmartPtr<NSystemDirectories> directories;
    NSystemDirectories::newInstance(directories);

    NSmartPtr<NString> path;
    directories->applicationSupportDirectory(NSTR("Zu Host"), false, path);
    EXPECT_EQ(text(path), data + "/Zu Host");
    struct stat status;
    EXPECT_NE(stat(data.c_str(), &status), 0) << "nothing made without create";

    directories->applicationSupportDirectory(NSTR("Zu Host"), true, path);
    EXPECT_EQ(text(path), data + "/Zu Host");
    ASSERT_EQ(stat((data + "/Zu Host").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // Asking again finds it there.
    directories->applicationSupportDirectory(NSTR("Zu Host"), true, path);
    EXPECT_EQ(text(path), data + "/Zu Host");

    NLogCapture log;
    directories->applicationSupportDirectory(nullptr, true, path);
    EXPECT_FALSE(path);
    EXPECT_TRUE(log.contains("failed to obtain app folder path")) << log.text();
}

TEST(NSystemDirectories, ApplicationSupportThatCannotBeMade)
{
    TemporaryDirectory root;
    ASSERT_TRUE(filetest::writeBytes(root.join("file"), "x"));
    ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", root.join("file").c_str());
    NSmartPtr<NSystemDirectories> directories;
    NSystemDirectories::newInstance(directories);
    NLogCapture log;
    NSmartPtr<NString> path;
    directories->applicationSupportDirectory(NSTR("App"), true, path);
    EXPECT_FALSE(path);
    EXPECT_TRUE(log.contains("failed to create app directory " + root.join("file/App"))) << log.text();
}
