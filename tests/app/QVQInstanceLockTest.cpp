// The single-instance lock: where it lives, that one holder excludes the
// next (two descriptors of one process conflict as two processes do), that
// giving it back frees it, and that a link planted at its name is not
// followed.

#include "app/QVQInstanceLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/text/NString.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

class LockEnvironment {
public:
    explicit LockEnvironment(const char* name)
        : m_name(name)
    {
        const char* value = std::getenv(name);
        m_had = value != nullptr;
        if (value)
            m_value = value;
    }
    ~LockEnvironment()
    {
        if (m_had)
            setenv(m_name, m_value.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had = false;
    std::string m_value;
};

std::string lockTempFolder()
{
    std::string pattern = testpath::temporaryPattern("zu-instance-lock");
    return mkdtemp(pattern.data()) ? pattern : "";
}

TEST(QVQInstanceLock, PathFollowsTheRuntimeFolderElseTheSettings)
{
    LockEnvironment runtime("XDG_RUNTIME_DIR");
    LockEnvironment config("XDG_CONFIG_HOME");
    NSmartPtr<NString> savedIdentifier;
    NAppSettingsFile::applicationIdentifier(savedIdentifier);
    ASSERT_TRUE(NAppSettingsFile::setApplicationIdentifier(NSTR("org.zu.host")));
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    struct Case {
        const char* runtime; // null: unset
        const char* identifier;
        const char* path;
    };
    const Case cases[] = {
        { "/run/user/1000", "org.zu.host", "/run/user/1000/org.zu.host.lock" },
        // Not absolute, so not a runtime folder: beside the settings.
        { "run", "org.zu.host", "/cfg/org.zu.host/org.zu.host.lock" },
        { nullptr, "org.zu.host", "/cfg/org.zu.host/org.zu.host.lock" },
        { "/run/user/1000", "a/b", "" },
        { "/run/user/1000", "..", "" },
        { "/run/user/1000", "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.runtime ? c.runtime : "(unset)") + " " + c.identifier);
        if (c.runtime)
            setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        NSmartPtr<NString> identifier;
        NString::withUTF8String(c.identifier, identifier);
        EXPECT_EQ(QVQInstanceLock::defaultPath(identifier), c.path);
    }
    if (savedIdentifier)
        NAppSettingsFile::setApplicationIdentifier(savedIdentifier);
}

TEST(QVQInstanceLock, OneHolderAtATime)
{
    std::string folder = lockTempFolder();
    ASSERT_FALSE(folder.empty());
    // Missing folders are made, owner-only.
    std::string path = folder + "/deeper/still/org.zu.host.lock";
    NSmartPtr<QVQInstanceLock> first = NMakeObject<QVQInstanceLock>();
    NSmartPtr<QVQInstanceLock> second = NMakeObject<QVQInstanceLock>();
    EXPECT_EQ(first->acquire(path), QVQInstanceLock::Outcome::Acquired);
    struct stat status {};
    ASSERT_EQ(stat((folder + "/deeper/still").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    EXPECT_EQ(second->acquire(path), QVQInstanceLock::Outcome::HeldElsewhere);
    EXPECT_FALSE(second->isHeld());
    // Asking again while holding it keeps it.
    EXPECT_EQ(first->acquire(path), QVQInstanceLock::Outcome::Acquired);
    first->release();
    EXPECT_EQ(second->acquire(path), QVQInstanceLock::Outcome::Acquired);
    // Given back when its holder goes, as when a process ends.
    second = nullptr;
    EXPECT_EQ(first->acquire(path), QVQInstanceLock::Outcome::Acquired);
    first = nullptr;
    (void)std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(QVQInstanceLock, RefusesWhatItCannotUseSafely)
{
    std::string folder = lockTempFolder();
    ASSERT_FALSE(folder.empty());
    std::string target = folder + "/somebody-elses-file";
    std::string planted = folder + "/org.zu.host.lock";
    ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    std::string notAFolder = folder + "/file";
    ASSERT_EQ(close(creat(notAFolder.c_str(), 0600)), 0);
    struct Case {
        std::string path;
        const char* why;
    };
    const Case cases[] = {
        { planted, "a link at the lock's name" },
        { notAFolder + "/org.zu.host.lock", "a file where the folder should be" },
        { "", "no path" },
        { "relative.lock", "no folder" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        NSmartPtr<QVQInstanceLock> lock = NMakeObject<QVQInstanceLock>();
        EXPECT_EQ(lock->acquire(c.path), QVQInstanceLock::Outcome::Unavailable);
        EXPECT_FALSE(lock->isHeld());
    }
    // The link's target was never made.
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    (void)std::system(("rm -rf '" + folder + "'").c_str());
}

} // namespace
