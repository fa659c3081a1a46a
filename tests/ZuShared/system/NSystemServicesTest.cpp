#include "ZuShared/system/NSystemDirectories.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <unicode/uloc.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/system/NCPUInfoPosix.h"
#include "ZuShared/system/NDLLPosix.h"
#include "ZuShared/system/NDateFormatter.h"
#include "ZuShared/system/NLocaleLinux.h"
#include "ZuShared/system/NSystemDirectoriesLinux.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/support/NLogCapture.h"

using filetest::TemporaryDirectory;
using filetest::str;
using filetest::text;

namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    ~ScopedEnvironment()
    {
        for (auto& [name, value] : m_saved) {
            if (value.first)
                setenv(name.c_str(), value.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void set(const char* name, const char* value)
    {
        if (!m_saved.count(name)) {
            const char* old = std::getenv(name);
            m_saved[name] = { old != nullptr, old ? old : "" };
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

private:
    std::map<std::string, std::pair<bool, std::string>> m_saved;
};

std::string servicesText(void (NSystemDirectories::*operation)(NSmartPtr<NString>&))
{
    NSmartPtr<NSystemDirectories> directories;
    NSystemDirectories::newInstance(directories);
    NSmartPtr<NString> answer;
    ((*directories).*operation)(answer);
    return text(answer);
}

// A processor that answers a given architecture code.
class ServicesFixedCPU : public NCPUInfo {
    N_CLASS(ServicesFixedCPU, NCPUInfo)
public:
    explicit ServicesFixedCPU(int32_t code)
        : m_code(code)
    {
    }
    int32_t architecture() override { return m_code; }
    int32_t m_code;
};

} // namespace

TEST(NCPUInfo, SharedInstanceDescribesThisProcessor)
{
    NSmartPtr<NCPUInfo> first;
    NSmartPtr<NCPUInfo> second;
    NCPUInfo::sharedInstance(first);
    NCPUInfo::sharedInstance(second);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_STREQ(first->className(), "NCPUInfoPosix");
    NSmartPtr<NString> name;
    first->architectureName(name);
#if defined(__x86_64__)
    EXPECT_EQ(first->architecture(), 2);
    EXPECT_EQ(text(name), "x86_64");
    // Every x86-64 processor has MMX, SSE and SSE2.
    EXPECT_TRUE(first->hasMMX());
    EXPECT_TRUE(first->hasSSE());
    EXPECT_TRUE(first->hasSSE2());
    EXPECT_TRUE(first->hasMMXExtensions());
    EXPECT_EQ(first->hasSSE2(), bool(__builtin_cpu_supports("sse2")));
#endif
}

TEST(NCPUInfo, DecodesTheIdentificationLeaves)
{
    constexpr uint32_t mmx = 1u << 23, sse = 1u << 25, sse2 = 1u << 26;
    constexpr uint32_t amdMMXExtensions = 1u << 22, amd3DNowExtensions = 1u << 30, amd3DNow = 1u << 31;
    struct Case {
        const char* name;
        NCPUInfoPosix::Registers registers;
        bool mmx, sse, sse2, mmxExtensions, threeDNow, threeDNowExtensions;
    };
    const Case cases[] = {
        { "no leaves", { 0, mmx | sse | sse2, 0, 0 }, false, false, false, false, false, false },
        // Intel: the extended leaf leaves bit 23 clear (reserved); MMX stays.
        { "intel", { 13, mmx | sse | sse2, 0x80000008, 0 }, true, true, true, true, false, false },
        { "amd", { 13, mmx, 0x80000008, mmx | amdMMXExtensions | amd3DNow | amd3DNowExtensions }, true, false,
            false, true, true, true },
        // SSE2 comes from leaf 1 alone.
        { "sse2 only in the extended leaf", { 1, 0, 0x80000001, sse2 }, false, false, false, false, false, false },
        { "extended leaf too low", { 1, 0, 0x80000000, amd3DNow | mmx }, false, false, false, false, false, false },
        { "extended only", { 0, 0, 0x80000001, mmx | amdMMXExtensions }, true, false, false, true, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NCPUInfoPosix> info = NMakeObject<NCPUInfoPosix>(c.registers);
        EXPECT_EQ(info->hasMMX(), c.mmx);
        EXPECT_EQ(info->hasSSE(), c.sse);
        EXPECT_EQ(info->hasSSE2(), c.sse2);
        EXPECT_EQ(info->hasMMXExtensions(), c.mmxExtensions);
        EXPECT_EQ(info->has3DNow(), c.threeDNow);
        EXPECT_EQ(info->has3DNowExtensions(), c.threeDNowExtensions);
    }
}

TEST(NCPUInfo, ArchitectureNames)
{
    const std::pair<int32_t, const char*> cases[] = {
        { 1, "x86" }, { 2, "x86_64" }, { 3, "ARM" }, { 4, "ARM64" }, { 5, "68k" }, { 0, "Unknown" }, { 6, "Unknown" },
    };
    for (auto [code, name] : cases) {
        NSmartPtr<ServicesFixedCPU> info = NMakeObject<ServicesFixedCPU>(code);
        NSmartPtr<NString> answer;
        info->architectureName(answer);
        EXPECT_EQ(text(answer), name);
        EXPECT_FALSE(info->hasMMX());
    }
}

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

TEST(NLocale, LanguageFromTheEnvironment)
{
    struct Case {
        const char* language;
        const char* all;
        const char* messages;
        const char* lang;
        const char* answer;
    };
    const Case cases[] = {
        { nullptr, nullptr, nullptr, nullptr, "en" },
        { nullptr, nullptr, nullptr, "C", "en" },
        { nullptr, nullptr, nullptr, "POSIX", "en" },
        { nullptr, nullptr, nullptr, "C.UTF-8", "en" },
        { nullptr, nullptr, nullptr, "de_DE.UTF-8", "de-DE" },
        { nullptr, nullptr, nullptr, "sr_RS@latin", "sr-RS" },
        { nullptr, nullptr, nullptr, "fr", "fr" },
        { nullptr, nullptr, "pt_BR.UTF-8", "de_DE.UTF-8", "pt-BR" },
        { nullptr, "it_IT", "pt_BR", "de_DE", "it-IT" },
        { "nl_BE:fr_BE", "it_IT", nullptr, "de_DE", "nl-BE" },
        { "", "", "", "es_ES.UTF-8", "es-ES" },
        { "../../etc", nullptr, nullptr, "ja_JP.eucJP", "ja-JP" },
    };
    ScopedEnvironment environment;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language ? c.language : "-") + " " + (c.all ? c.all : "-") + " "
            + (c.messages ? c.messages : "-") + " " + (c.lang ? c.lang : "-"));
        environment.set("LANGUAGE", c.language);
        environment.set("LC_ALL", c.all);
        environment.set("LC_MESSAGES", c.messages);
        environment.set("LANG", c.lang);
        NSmartPtr<NString> language;
        NLocale::preferredLanguage(language);
        EXPECT_EQ(text(language), c.answer);
    }
    NSmartPtr<NLocale> locale;
    NLocale::newInstance(locale);
    ASSERT_TRUE(locale);
    EXPECT_STREQ(locale->className(), "NLocaleLinux");
    NLocale::newInstance(locale, 1);
    EXPECT_FALSE(locale) << "one implementation";
}

TEST(NDateFormatter, ShortStylesAndTemplatesInTheLocale)
{
    // The tests run with TZ=UTC; the locale is pinned for the expected texts
    // and put back afterwards.
    std::string previousLocale = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("en_US", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    NSmartPtr<NDate> date = NMakeObject<NDate>(981173106.0); // 2001-02-03 04:05:06 UTC

    NSmartPtr<NDateFormatter> formatter;
    NDateFormatter::newInstance(formatter);
    ASSERT_TRUE(formatter);
    EXPECT_STREQ(formatter->className(), "NDateFormatterLinux");
    NSmartPtr<NString> answer;
    formatter->stringFromDate(date, answer);
    // ICU puts a narrow no-break space before the day period.
    EXPECT_EQ(text(answer), "2/3/01, 4:05\u202FAM");

    struct Case {
        const char* formatTemplate;
        const char* answer;
    };
    const Case cases[] = {
        { "yyyyMMdd", "02/03/2001" },
        { "yMMMd", "Feb 3, 2001" },
        { "Hms", "04:05:06" },
        { "EEEE", "Saturday" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formatTemplate);
        NSmartPtr<NString> formatTemplate;
        NString::withCString(c.formatTemplate, formatTemplate);
        NDateFormatter::withTemplate(formatTemplate, formatter);
        ASSERT_TRUE(formatter);
        formatter->stringFromDate(date, answer);
        EXPECT_EQ(text(answer), c.answer);
    }
    formatter->stringFromDate(nullptr, answer);
    EXPECT_FALSE(answer);

    // A German formatter orders the same fields its own way.
    uloc_setDefault("de_DE", &status);
    NDateFormatter::withTemplate(NSTR("yyyyMMdd"), formatter);
    formatter->stringFromDate(date, answer);
    EXPECT_EQ(text(answer), "03.02.2001");
    uloc_setDefault(previousLocale.c_str(), &status);
}

TEST(NDLL, OpensLibrariesAndFindsSymbols)
{
    NSmartPtr<NDLLPosix> library;
    NDLLPosix::create(library);
    ASSERT_TRUE(library);
    ASSERT_EQ(library->open(NSTR("libm.so.6")).m_code, 0);
    auto cosine = reinterpret_cast<double (*)(double)>(library->symbol(NSTR("cos")));
    ASSERT_TRUE(cosine);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_FALSE(library->symbol(NSTR("no_such_symbol_here")));
    EXPECT_FALSE(library->symbol(nullptr));

    // The program itself.
    NSmartPtr<NDLLPosix> program;
    NDLLPosix::create(program);
    EXPECT_EQ(program->open(nullptr).m_code, 0);
    EXPECT_TRUE(program->symbol(NSTR("malloc")));
    NSmartPtr<NDLLPosix> empty;
    NDLLPosix::create(empty);
    EXPECT_EQ(empty->open(NSTR("")).m_code, 0);

    NLogCapture log;
    NSmartPtr<NDLLPosix> missing;
    NDLLPosix::create(missing);
    EXPECT_EQ(missing->open(NSTR("/nonexistent/libnothing.so")).m_code, -1);
    EXPECT_TRUE(log.contains("libnothing.so")) << log.text();
    // Without a library the global scope answers.
    EXPECT_TRUE(missing->symbol(NSTR("malloc")));
}
