// The updater: its timers (run by the test through the scheduler hook), the
// feed reading, the check flow against feeds served by Python's http.server
// on loopback (its query read back as urllib.parse reads it), the offer
// with release notes, the archive download with its bounds and the
// verification, all observed through a recording user interface.

#include "app/NUpdater.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/mac/NDeviceInfo.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "app/NCSVerifier.h"
#include "platform/machine/Machine.h"
#include "tests/app/UpdaterTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/TestTemporaryPath.h"

// Qualified: one unity batch holds the other app tests, with helpers of
// the same names.
namespace ut = updatertest;

namespace {

constexpr char kUpdaterManualPage[] = "https://www.zu.invalid/download";
// 2026-05-09 21:53:20 UTC as seconds since 2001, and a half second.
constexpr double kWallNow = 800000000.5;

NSmartPtr<NData> updaterData(const std::string& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

bool updaterFileExists(const std::string& path)
{
    struct stat info { };
    return stat(path.c_str(), &info) == 0;
}

class UpdaterTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new ut::FeedServer();
        ASSERT_TRUE(server->start());
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server);
        ASSERT_EQ(vmac::Machine::resetForTesting("{}").m_code, 0);
        ui = NMakeObject<ut::RecordingUI>();
        updater = NMakeObject<NUpdater>();
        updater->setUserInterfaceForTesting(ui);
        updater->setTimerSchedulerForTesting([this](NSmartPtr<NSelector> call, double seconds) {
            timers.push_back({ call, seconds });
        });
        updater->setWallClockForTesting([] { return kWallNow; });
        updater->setApplicationInfo(ut::str("org.zu.test"), ut::str("1.0.0"), 1);
        updater->setManualUpdateURLs(ut::str(kUpdaterManualPage), nullptr);
        updater->setSimpleMode(true);
        std::string pattern = testpath::temporaryPattern("zu-updater-tmp");
        ASSERT_TRUE(mkdtemp(pattern.data()));
        temporary = pattern;
        updater->setTemporaryDirectoryForTesting(ut::str(temporary));
    }
    void TearDown() override
    {
        updater->cancelAll();
        // Reports of cancelled downloads still queued find nothing to do.
        NMainRunLoop::shared()->runFor(0.02);
        updater = nullptr;
        ui = nullptr;
        (void)std::system(("rm -rf '" + temporary + "'").c_str());
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    // Checks the feed at `path` and waits for the updater to rest.
    void check(const std::string& path, bool silent)
    {
        updater->setAppcastURL(ut::str(server->url(path)));
        ui->calls.clear();
        updater->checkForUpdates(silent);
        waitIdle();
    }
    void waitIdle(double seconds = 20)
    {
        EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return updater->state() == kNUpdaterStateIdle; }, seconds))
            << "state " << updater->state();
    }
    // Runs the timer armed last, as its firing would.
    void fireLastTimer()
    {
        ASSERT_FALSE(timers.empty());
        NSmartPtr<NSelector> call = timers.back().call;
        call->invoke();
    }

    struct Armed {
        NSmartPtr<NSelector> call;
        double seconds;
    };

    static ut::FeedServer* server;
    NSmartPtr<ut::RecordingUI> ui;
    NSmartPtr<NUpdater> updater;
    std::vector<Armed> timers;
    std::string temporary;
};

ut::FeedServer* UpdaterTest::server = nullptr;

// A verifier of the test's own, under a name of its own: once registered it
// stays (the factory forgets nothing), so it vouches for the archive's team
// only while a test wants it to.
bool gVouching = false;
class VouchingVerifier : public NCSVerifier {
    N_CLASS(VouchingVerifier, NCSVerifier)
public:
    void verify(NString* path, NObject*, NString* team, NSmartPtr<NObject>& out) override
    {
        out = gVouching && ut::text(team) == "Tepora" ? ut::str("verified " + ut::text(path)).get() : nullptr;
    }
};

// An apply callback: what it was handed.
class Installer : public NObject {
    N_CLASS(Installer, NObject)
public:
    void install(NObject* result) { results.push_back(ut::text(NCast<NString>(result))); }
    std::vector<std::string> results;
};

const std::string kNewer = "url=\"https://dl.zu.invalid/Zu-2.0.zip\" length=\"1234\" sparkle:version=\"5\" "
                           "sparkle:shortVersionString=\"2.0\"";

// MARK: - Timers

// The first check comes firstCheckDelay after automatic checks go on, then
// one every interval (never under 30 s); every timer's check is silent.
TEST_F(UpdaterTest, TimersArmFirstCheckThenEveryInterval)
{
    struct Case {
        double firstDelay;
        double interval;
        double wantedInterval;
    };
    const Case cases[] = {
        { 5, 21600, 21600 },
        { 5, 10, 30 },
        { 0, 30, 30 },
        { 12, -4, 30 },
        { 5, std::nan(""), 30 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        updater->setAutoCheck(false);
        timers.clear();
        updater->setAppcastURL(nullptr);
        updater->setFirstCheckDelay(c.firstDelay);
        updater->setCheckInterval(c.interval);
        EXPECT_EQ(updater->checkInterval(), c.wantedInterval);
        NLogCapture log;
        updater->setAutoCheck(true);
        ASSERT_EQ(timers.size(), 1u);
        EXPECT_EQ(timers[0].seconds, c.firstDelay);
        fireLastTimer();
        ASSERT_EQ(timers.size(), 2u);
        EXPECT_EQ(timers[1].seconds, c.wantedInterval);
        fireLastTimer();
        fireLastTimer();
        ASSERT_EQ(timers.size(), 4u);
        EXPECT_EQ(timers[3].seconds, c.wantedInterval);
        const std::string& lines = log.text();
        EXPECT_NE(lines.find("scheduling first check in " + std::to_string(int(c.firstDelay)) + " seconds."),
            std::string::npos);
        EXPECT_NE(lines.find("first check timer fired."), std::string::npos);
        EXPECT_NE(lines.find("check timer fired."), std::string::npos);
        EXPECT_NE(lines.find("checking for updates, silent: 1."), std::string::npos);
        EXPECT_EQ(lines.find("checking for updates, silent: 0."), std::string::npos);
        // No feed address: each check ends at once.
        EXPECT_NE(lines.find("empty appcast url, skip checking."), std::string::npos);
        EXPECT_EQ(updater->state(), kNUpdaterStateIdle);
    }
}

// Switching off stops the timer; a firing of a let-go timer does nothing;
// switching on twice arms once; a new feed address starts over.
TEST_F(UpdaterTest, TimersStopAndRestart)
{
    updater->setFirstCheckDelay(5);
    updater->setAutoCheck(true);
    updater->setAutoCheck(true);
    ASSERT_EQ(timers.size(), 1u);
    NSmartPtr<NSelector> stale = timers[0].call;
    {
        NLogCapture log;
        updater->setAutoCheck(false);
        EXPECT_TRUE(log.contains("setting autoCheck to 0."));
        EXPECT_TRUE(log.contains("stopping check timer."));
        EXPECT_FALSE(updater->hasPendingTimer());
    }
    {
        NLogCapture log;
        stale->invoke();
        EXPECT_FALSE(log.contains("timer fired"));
        EXPECT_EQ(timers.size(), 1u);
    }
    updater->setAutoCheck(true);
    ASSERT_EQ(timers.size(), 2u);
    stale = timers[1].call;
    updater->setAppcastURL(ut::str(server->url("none.xml")));
    ASSERT_EQ(timers.size(), 3u) << "a new feed address schedules the first check again";
    EXPECT_EQ(timers[2].seconds, 5);
    {
        NLogCapture log;
        stale->invoke();
        EXPECT_FALSE(log.contains("timer fired"));
    }
    updater->setAppcastURL(ut::str(server->url("none.xml")));
    EXPECT_EQ(timers.size(), 3u) << "the same address changes nothing";
}

// A check the person started before the first timer fires counts as the
// first: the timer then only arms the next one.
TEST_F(UpdaterTest, ManualCheckStandsInForTheFirst)
{
    server->put("equal.xml",
        ut::feed("url=\"https://dl.zu.invalid/a.zip\" length=\"9\" sparkle:version=\"1\" "
                 "sparkle:shortVersionString=\"1.0.0\""));
    updater->setFirstCheckDelay(5);
    updater->setAutoCheck(true);
    check("equal.xml", false);
    EXPECT_EQ(ui->calls, (std::vector<std::string> { "checking", "up to date 1.0.0 (1)" }));
    NLogCapture log;
    fireLastTimer();
    EXPECT_TRUE(log.contains("first check timer fired."));
    EXPECT_FALSE(log.contains("checking for updates"));
    EXPECT_EQ(timers.back().seconds, updater->checkInterval());
}

// MARK: - The feed

// The first channel that has an item gives its first item: texts by element
// name, the enclosure's attributes; what is not a feed gives its code.
TEST(NUpdaterFeed, ReadsTheFirstChannelWithAnItem)
{
    struct Case {
        const char* name;
        std::string body;
        int32_t code;
        const char* title;
        const char* build;
    };
    const Case cases[] = {
        { "one item", ut::feed(kNewer), 0, "Version 2.0", "5" },
        { "first channel empty",
            "<rss><channel><title>none</title></channel><channel><item><title>B</title>"
            "<enclosure sparkle:version=\"7\"/></item><item><title>C</title></item></channel></rss>",
            0, "B", "7" },
        { "channel not at the top", "<rss><x><channel><item><title>A</title></item></channel></x></rss>", 2002, nullptr,
            nullptr },
        { "channel without item", "<rss><channel><title>A</title></channel></rss>", 2002, nullptr, nullptr },
        { "root only", "<rss/>", 2002, nullptr, nullptr },
        { "not XML", "{\"version\": 5}", 2001, nullptr, nullptr },
        { "unclosed", "<rss><channel><item>", 2001, nullptr, nullptr },
        { "empty", "", 2001, nullptr, nullptr },
        { "enclosure with text", "<rss><channel><item><enclosure url=\"u\">text</enclosure></item></channel></rss>", 0,
            nullptr, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NMutableDictionary> item;
        EXPECT_EQ(NUpdater::readAppcastItem(updaterData(c.body), item), c.code);
        if (c.code != 0) {
            EXPECT_FALSE(item);
            continue;
        }
        ASSERT_TRUE(item);
        NSmartPtr<NString> title;
        item->getString(ut::str("title"), title);
        EXPECT_EQ(ut::text(title), c.title ? c.title : "<null>");
        // The enclosure is its attributes, whatever text it holds.
        NSmartPtr<NDictionary> enclosure;
        item->getDictionary(ut::str("enclosure"), enclosure);
        ASSERT_TRUE(enclosure);
        NSmartPtr<NString> build;
        enclosure->getString(ut::str("sparkle:version"), build);
        EXPECT_EQ(ut::text(build), c.build ? c.build : "<null>");
    }
    NSmartPtr<NMutableDictionary> item;
    EXPECT_EQ(NUpdater::readAppcastItem(nullptr, item), 2001);
}

// The release's numbers are decimal numbers or 0; a release needs both
// version attributes.
TEST(NUpdaterFeed, ReadsTheRelease)
{
    struct Case {
        std::string enclosure;
        int32_t code;
        int32_t build;
        int32_t length;
    };
    const Case cases[] = {
        { kNewer, 0, 5, 1234 },
        { "sparkle:version=\" 12 \" sparkle:shortVersionString=\"\" length=\"+7\"", 0, 12, 7 },
        { "sparkle:version=\"2.1\" sparkle:shortVersionString=\"2.1\" length=\"ten\"", 0, 0, 0 },
        { "sparkle:version=\"99999999999\" sparkle:shortVersionString=\"x\" length=\"-5\"", 0, 0, -5 },
        { "sparkle:shortVersionString=\"2.0\" url=\"u\" length=\"3\"", 2003, 0, 3 },
        { "sparkle:version=\"5\" url=\"u\" length=\"3\"", 2003, 5, 3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enclosure);
        NSmartPtr<NMutableDictionary> item;
        ASSERT_EQ(NUpdater::readAppcastItem(updaterData(ut::feed(c.enclosure)), item), 0);
        NUpdaterRelease release;
        EXPECT_EQ(NUpdater::readRelease(item, release), c.code);
        EXPECT_EQ(release.build, c.build);
        EXPECT_EQ(release.length, c.length);
    }
    NUpdaterRelease release;
    EXPECT_EQ(NUpdater::readRelease(nullptr, release), 2003);
}

// The archive's name is the last component of its address's path; one that
// would not name a file inside the download folder gives a fixed name.
TEST(NUpdaterFeed, ArchiveNameStaysInsideItsFolder)
{
    struct Case {
        const char* address;
        const char* name;
    };
    const Case cases[] = {
        { "https://dl.zu.invalid/files/Zu-2.0.zip", "Zu-2.0.zip" },
        { "https://dl.zu.invalid/files/Zu-2.0.zip?sig=a/b#part/2", "Zu-2.0.zip" },
        { "https://dl.zu.invalid/files/", "update" },
        { "https://dl.zu.invalid", "update" },
        { "https://dl.zu.invalid?file=/x.zip", "update" },
        { "https://dl.zu.invalid/files/..", "update" },
        { "https://dl.zu.invalid/.", "update" },
        { "https://dl.zu.invalid/a%2F..%2Fb", "a%2F..%2Fb" },
        { "Zu.zip", "Zu.zip" },
        { "", "update" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        NSmartPtr<NString> name;
        NUpdater::archiveFileName(ut::str(c.address), name);
        EXPECT_EQ(ut::text(name), c.name);
    }
    NSmartPtr<NString> name;
    NUpdater::archiveFileName(nullptr, name);
    EXPECT_EQ(ut::text(name), "update");
}

// MARK: - Checks against the feed server

// What each feed makes the person see, for silent and asked-for checks in
// simple mode; the updater always ends idle.
TEST_F(UpdaterTest, ChecksShowWhatTheFeedSays)
{
    server->put("newer.xml", ut::feed(kNewer));
    server->put("equal.xml",
        ut::feed("url=\"https://dl.zu.invalid/a.zip\" length=\"9\" sparkle:version=\"1\" "
                 "sparkle:shortVersionString=\"1.0.0\""));
    server->put("older.xml",
        ut::feed("url=\"https://dl.zu.invalid/a.zip\" length=\"9\" sparkle:version=\"0\" "
                 "sparkle:shortVersionString=\"0.9\""));
    server->put("no-version.xml",
        ut::feed("url=\"https://dl.zu.invalid/a.zip\" length=\"9\" "
                 "sparkle:shortVersionString=\"2.0\""));
    server->put("no-url.xml", ut::feed("length=\"9\" sparkle:version=\"5\" sparkle:shortVersionString=\"2.0\""));
    server->put("no-length.xml",
        ut::feed("url=\"https://dl.zu.invalid/a.zip\" length=\"0\" sparkle:version=\"5\" "
                 "sparkle:shortVersionString=\"2.0\""));
    server->put("no-item.xml", "<?xml version=\"1.0\"?><rss><channel><title>Zu</title></channel></rss>");
    server->put("not-xml.xml", "<html><body>Moved</body>");
    const std::vector<std::string> newer { "simple 2.0 (5) over 1.0.0 (1)", "show" };
    struct Case {
        const char* path;
        bool silent;
        int32_t skipped;
        bool manualPage;
        std::vector<std::string> calls;
        const char* logged;
    };
    const Case cases[] = {
        { "newer.xml", true, 0, true, newer, "new update available!" },
        { "newer.xml", false, 0, true, { "checking", "simple 2.0 (5) over 1.0.0 (1)", "show" }, nullptr },
        { "newer.xml", true, 5, true, {}, "skipped version." },
        { "newer.xml", false, 5, true, { "checking", "simple 2.0 (5) over 1.0.0 (1)", "show" }, nullptr },
        { "newer.xml", true, 4, true, newer, nullptr },
        { "equal.xml", true, 0, true, {}, "update build number: 1." },
        { "equal.xml", false, 0, true, { "checking", "up to date 1.0.0 (1)" }, nullptr },
        { "older.xml", false, 0, true, { "checking", "up to date 0.9 (0)" }, nullptr },
        // An incomplete enclosure is reported even on a silent check.
        { "no-version.xml", true, 0, true, { "error 2003 manual", "show" }, "updater error: 2003." },
        { "no-version.xml", true, 0, false, { "error 2003", "show" }, nullptr },
        { "no-url.xml", true, 0, true, { "error 2003 manual", "show" }, nullptr },
        { "no-length.xml", true, 0, true, { "error 2003 manual", "show" }, nullptr },
        // What is no feed bothers nobody on a silent check.
        { "no-item.xml", true, 0, true, {}, "appcast fetch failed." },
        { "no-item.xml", false, 0, true, { "checking", "error 2002 manual", "show" }, nullptr },
        { "not-xml.xml", true, 0, true, {}, "appcast fetch failed." },
        { "not-xml.xml", false, 0, true, { "checking", "error 2001 manual", "show" }, nullptr },
        { "missing.xml", true, 0, true, {}, "appcast fetch failed." },
        { "missing.xml", false, 0, true, { "checking", "error 2000 manual", "show" }, nullptr },
        // Bodies past 4 MiB fail like a failed download, announced or not.
        { "huge.xml", false, 0, true, { "checking", "error 2000 manual", "show" },
            "refused: more than 4194304 bytes." },
        { "huge-unannounced.xml", false, 0, true, { "checking", "error 2000 manual", "show" },
            "refused: more than 4194304 bytes." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.silent ? " silent" : "") + " skipped " + std::to_string(c.skipped));
        ui->skipped = c.skipped;
        updater->setManualUpdateURLs(c.manualPage ? ut::str(kUpdaterManualPage).get() : nullptr, nullptr);
        NLogCapture log;
        check(c.path, c.silent);
        EXPECT_EQ(ui->calls, c.calls);
        if (c.logged)
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_EQ(updater->state(), kNUpdaterStateIdle);
    }
}

// The query names the machine, the time, the processor, the application
// and the system; values reach the server intact, and a feed address with
// a query of its own keeps it.
TEST_F(UpdaterTest, QueryAsUrllibReadsIt)
{
    server->put("q.xml", ut::feed(kNewer));
    NSmartPtr<NDeviceInfo> device;
    NDeviceInfo::sharedInstance(device);
    ASSERT_TRUE(device);
    NSmartPtr<NString> uid, architecture;
    device->copyDeviceUID(uid);
    device->copyCPUArchitectureName(architecture);
    ASSERT_TRUE(uid);
    updater->setSystemInfo(ut::str("OSX_12.6.1"));
    updater->setApplicationInfo(ut::str("org.zu.test"), ut::str("2.0 beta"), 7);

    size_t before = server->requests().size();
    check("q.xml?channel=beta&uid=spoofed", true);
    std::vector<NSmartPtr<NDictionary>> requests = server->requests();
    ASSERT_EQ(requests.size(), before + 1);
    NSmartPtr<NDictionary> request = requests.back();
    EXPECT_EQ(ut::FeedServer::query(request, "uid"), (std::vector<std::string> { "spoofed", ut::text(uid) }));
    EXPECT_EQ(ut::FeedServer::query(request, "channel"), (std::vector<std::string> { "beta" }));
    EXPECT_EQ(ut::FeedServer::query(request, "ts"), (std::vector<std::string> { "800000000" }));
    EXPECT_EQ(ut::FeedServer::query(request, "ca"), (std::vector<std::string> { ut::text(architecture) }));
    EXPECT_EQ(ut::FeedServer::query(request, "bt"), (std::vector<std::string> { "64" }));
    EXPECT_EQ(ut::FeedServer::query(request, "a"), (std::vector<std::string> { "org.zu.test:2.0 beta:7" }));
    EXPECT_EQ(ut::FeedServer::query(request, "si"), (std::vector<std::string> { "OSX_12.6.1" }));
    EXPECT_EQ(ut::FeedServer::query(request, "f"), (std::vector<std::string> { "<none>" }));
    EXPECT_EQ(ut::FeedServer::query(request, "k"), (std::vector<std::string> { "<none>" }));

    // Set by nothing in the application, but carried when set.
    updater->setUID(ut::str("uid with spaces & =signs"));
    updater->setDarkMode(true);
    updater->setKeyParameter(ut::str("k\u00e9y/+?"));
    NSmartPtr<NMutableDictionary> more;
    NMutableDictionary::create(more);
    more->setObjectForKey(ut::str("1"), ut::str("extra"));
    updater->addQueryParameters(more);
    updater->addQueryParameters(nullptr);
    check("q.xml", true);
    request = server->requests().back();
    EXPECT_EQ(ut::FeedServer::query(request, "uid"), (std::vector<std::string> { "uid with spaces & =signs" }));
    EXPECT_EQ(ut::FeedServer::query(request, "f"), (std::vector<std::string> { "dark" }));
    EXPECT_EQ(ut::FeedServer::query(request, "k"), (std::vector<std::string> { "k\u00e9y/+?" }));
    EXPECT_EQ(ut::FeedServer::query(request, "extra"), (std::vector<std::string> { "1" }));
    updater->setDarkMode(false);
    updater->setKeyParameter(nullptr);
    check("q.xml", true);
    request = server->requests().back();
    EXPECT_EQ(ut::FeedServer::query(request, "f"), (std::vector<std::string> { "<none>" }));
    EXPECT_EQ(ut::FeedServer::query(request, "k"), (std::vector<std::string> { "<none>" }));
}

// A second check while one runs is logged and ignored; one the person asked
// for brings the windows back.
TEST_F(UpdaterTest, SecondCheckWhileOneRunsIsIgnored)
{
    updater->setAppcastURL(ut::str(server->url("unsized.zip")));
    ui->calls.clear();
    NLogCapture log;
    updater->checkForUpdates(true);
    ASSERT_EQ(updater->state(), kNUpdaterStateFetching);
    updater->checkForUpdates(false);
    EXPECT_TRUE(log.contains("already checking, state 1, silent 1."));
    EXPECT_TRUE(ui->calls.empty());
    updater->cancelAll();
    updater->checkForUpdates(false);
    updater->checkForUpdates(true);
    EXPECT_EQ(ui->calls, (std::vector<std::string> { "checking", "show" }));
    waitIdle();
}

// MARK: - The offer, the notes and the archive

// Outside simple mode a newer build is offered with its release notes,
// fetched from the link, or a message in their place.
TEST_F(UpdaterTest, OfferCarriesTheReleaseNotes)
{
    updater->setSimpleMode(false);
    server->put("notes.html", "<h1>Zu 2.0</h1><p>Faster.</p>");
    struct Case {
        std::string itemExtra;
        std::string notes;
    };
    const Case cases[] = {
        { "   <sparkle:releaseNotesLink>" + server->url("notes.html") + "</sparkle:releaseNotesLink>\n",
            "<h1>Zu 2.0</h1><p>Faster.</p>" },
        { "", "No release notes available." },
        { "   <sparkle:releaseNotesLink>" + server->url("gone.html") + "</sparkle:releaseNotesLink>\n",
            "Release notes download failed." },
        { "   <sparkle:releaseNotesLink>" + server->url("huge.xml") + "</sparkle:releaseNotesLink>\n",
            "Release notes download failed." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notes);
        server->put("offer.xml", ut::feed(kNewer, c.itemExtra));
        ui->notes.clear();
        updater->setAppcastURL(ut::str(server->url("offer.xml")));
        ui->calls.clear();
        updater->checkForUpdates(true);
        ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !ui->notes.empty(); }, 20));
        EXPECT_EQ(ui->calls, (std::vector<std::string> { "available 2.0 (5) over 1.0.0 (1) download", "show" }));
        EXPECT_EQ(ui->notes, (std::vector<std::string> { c.notes }));
        EXPECT_EQ(updater->state(), kNUpdaterStateUpdateAvailable);
        EXPECT_EQ(updater->fetchedBuild(), 5);
        updater->cancelAll();
    }
}

// A feed or release-notes server that sends a byte every 0.2 s is never
// silent long enough for the connection's idle limit: the exchange ends at
// the end of its first window (1 s here), having brought far fewer bytes
// than it must, with the download's error, so the check ends and the next
// one runs, instead of "already checking" for good.
TEST_F(UpdaterTest, ExchangesThatStopMakingProgressEnd)
{
    updater->setExchangeWindowForTesting(1.0);
    {
        NLogCapture log;
        auto start = std::chrono::steady_clock::now();
        check("dribble.xml", false);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(ui->calls, (std::vector<std::string> { "checking", "error 2000 manual", "show" }));
        EXPECT_TRUE(log.contains("fewer than 256 a second: ended.")) << log.text();
        EXPECT_LT(seconds, 5.0);
    }
    // The next check of the same feed, the server now answering at once, is
    // a check of its own: the ended one left nothing behind.
    server->put("dribble.xml", ut::feed(kNewer));
    {
        NLogCapture log;
        ui->calls.clear();
        updater->checkForUpdates(true);
        waitIdle();
        EXPECT_FALSE(log.contains("already checking")) << log.text();
        EXPECT_EQ(ui->calls, (std::vector<std::string> { "simple 2.0 (5) over 1.0.0 (1)", "show" }));
    }
    ASSERT_EQ(std::remove((server->folder() + "/files/dribble.xml").c_str()), 0);

    // Release notes that never end: the offer says they failed, and the
    // download queue is free for the archive.
    updater->setSimpleMode(false);
    server->put("offer.xml",
        ut::feed(kNewer, "   <sparkle:releaseNotesLink>" + server->url("dribble.xml") + "</sparkle:releaseNotesLink>\n"));
    updater->setAppcastURL(ut::str(server->url("offer.xml")));
    ui->notes.clear();
    updater->checkForUpdates(true);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !ui->notes.empty(); }, 10));
    EXPECT_EQ(ui->notes, (std::vector<std::string> { "Release notes download failed." }));
    EXPECT_EQ(updater->state(), kNUpdaterStateUpdateAvailable);
}

// One HTTP exchange on loopback whose body goes out only as far as the
// test allows, so that the test decides how fast it flows; with a padded
// header, the header goes out the same way, ahead of the body. Run on a
// thread of its own; stopped, closed and joined by its destructor.
class PacedFeedServer {
public:
    explicit PacedFeedServer(const std::string& body, size_t headerPadding = 0)
        : m_header("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"
            + (headerPadding ? "X-Padding: " + std::string(headerPadding, 'p') + "\r\n" : "") + "\r\n")
        , m_pacedHeader(headerPadding > 0)
        , m_body(m_pacedHeader ? m_header + body : body)
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || listen(m_listener, 4) != 0
            || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~PacedFeedServer()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_changed.notify_all();
        if (m_listener >= 0)
            shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            close(m_listener);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/paced.xml"; }
    bool ready() const { return m_port != 0; }
    // The bytes of the paced stream that come before the body.
    size_t pacedHeaderLength() const { return m_pacedHeader ? m_header.size() : 0; }
    // Lets the paced stream (the body, or header and body) go out up to
    // `bytes` in all.
    void allow(size_t bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_allowed = std::min(bytes, m_body.size());
        m_changed.notify_all();
    }
    // Bytes of the paced stream the client has taken from its socket: sent
    // and no longer waiting in the client's receive queue (read from /proc).
    size_t taken()
    {
        size_t sent;
        uint16_t client;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            sent = m_sent;
            client = m_clientPort;
        }
        if (!client)
            return 0;
        size_t unread = unreadBy(client);
        return unread <= sent ? sent - unread : 0;
    }

private:
    // The receive queue of the loopback connection from `client` to us
    // (the client's socket may be of either family); SIZE_MAX when the
    // kernel lists no such connection.
    size_t unreadBy(uint16_t client)
    {
        char local[8], remote[8];
        std::snprintf(local, sizeof local, ":%04X", client);
        std::snprintf(remote, sizeof remote, ":%04X", m_port);
        for (const char* path : { "/proc/net/tcp", "/proc/net/tcp6" }) {
            std::ifstream table(path);
            std::string line;
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, from, to, state, queues;
                fields >> slot >> from >> to >> state >> queues;
                if (from.size() > 5 && to.size() > 5 && from.compare(from.size() - 5, 5, local) == 0
                    && to.compare(to.size() - 5, 5, remote) == 0)
                    return size_t(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
            }
        }
        return SIZE_MAX;
    }
    void serve()
    {
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        int connection = accept(m_listener, reinterpret_cast<sockaddr*>(&peer), &length);
        if (connection < 0)
            return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.append(buffer, size_t(got));
        }
        bool open = m_pacedHeader
            || send(connection, m_header.data(), m_header.size(), MSG_NOSIGNAL) == ssize_t(m_header.size());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_clientPort = ntohs(peer.sin_port);
        }
        while (open) {
            size_t from, to;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stopped || m_allowed > m_sent; });
                if (m_stopped)
                    break;
                from = m_sent;
                to = m_allowed;
            }
            ssize_t got = send(connection, m_body.data() + from, to - from, MSG_NOSIGNAL);
            if (got <= 0)
                break;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent += size_t(got);
            if (m_sent == m_body.size())
                break;
        }
        // After the last byte, or when stopped: the body is framed by its
        // length, so the close takes nothing from the client.
        close(connection);
    }

    const std::string m_header;
    const bool m_pacedHeader;
    const std::string m_body; // the paced stream
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_allowed = 0;
    size_t m_sent = 0;
    uint16_t m_clientPort = 0;
    bool m_stopped = false;
};

// An exchange that keeps bringing bytes, however slowly, or that stalls
// once in a while, is never cut; one that brings a byte every 0.2 s ends a
// window after its first byte, one whose header comes a byte every 0.2 s
// ends two windows after it was queued, and one that sends its bytes in
// bursts 55 s apart ends in its second window. The feeds flow at 1,200 or
// 1,000 bytes a second (180,375 bytes: two and a half minutes, beyond the
// fixed two minutes that once cut them), or at 1 KB a second (20 KB) with
// one 50 s silence after 5 KB, or with their first byte 50 s after the
// header: each is read whole. The seconds are the test's own: its clock
// moves a second each time the server has sent a second's bytes and the
// updater has heard of them, and each progress check runs when it is due.
TEST_F(UpdaterTest, ExchangesThatKeepFlowingAreReadWhole)
{
    auto paddedFeed = [](size_t size) {
        std::string feed = ut::feed(kNewer);
        return feed + "<!--" + std::string(size - feed.size() - 8, 'x') + "-->\n";
    };
    auto steady = [](size_t perSecond) { return [perSecond](size_t second) { return second * perSecond; }; };
    struct Case {
        const char* name;
        size_t size;
        size_t headerPadding;
        std::function<size_t(size_t second)> allowed; // the stream's bytes by the end of a second
        const char* ending;                            // null: read whole
        size_t lastSecond;                             // when it ends
    };
    const Case cases[] = {
        { "1,200 bytes a second", 180375, 0, steady(1200), nullptr, 151 },
        { "1,000 bytes a second", 180375, 0, steady(1000), nullptr, 181 },
        { "a byte every 0.2 s", 180375, 0, steady(5), " bytes in 60 seconds, fewer than 256 a second: ended.", 62 },
        { "1 KB a second, silent for 50 s after 5 KB", 20480, 0,
            [](size_t s) { return s <= 5 ? s * 1024 : s <= 55 ? 5120 : 5120 + (s - 55) * 1024; }, nullptr, 70 },
        { "1 KB a second from 50 s on", 20480, 0, [](size_t s) { return s <= 50 ? 0 : (s - 50) * 1024; }, nullptr,
            70 },
        { "a header a byte every 0.2 s", 20480, 2000, steady(5), "brought no byte of its body in 120 seconds: ended.",
            120 },
        // Each window excuses one silence only: bursts spaced just under
        // the read time-out end in the second window.
        { "5 KB at once every 55 s", 180375, 0, [](size_t s) { return 5120 * (1 + (s - 1) / 55); },
            " bytes in 55 seconds, fewer than 256 a second: ended.", 226 },
    };
    struct Due {
        NSmartPtr<NSelector> call;
        double at;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string feed = paddedFeed(c.size);
        ASSERT_EQ(feed.size(), c.size);
        PacedFeedServer paced(feed, c.headerPadding);
        ASSERT_TRUE(paced.ready());
        const size_t streamSize = paced.pacedHeaderLength() + c.size;
        double now = 5000.0;
        const double start = now;
        updater->setMonotonicClockForTesting([&now] { return now; });
        std::vector<Due> checks;
        updater->setExchangeSchedulerForTesting([&checks, &now](NSmartPtr<NSelector> call, double seconds) {
            checks.push_back({ call, now + seconds });
        });
        NLogCapture log;
        updater->setAppcastURL(ut::str(paced.url()));
        ui->calls.clear();
        updater->checkForUpdates(false);
        size_t second = 0;
        while (updater->state() != kNUpdaterStateIdle && second < c.lastSecond + 120) {
            ++second;
            size_t allowed = std::min(streamSize, c.allowed(second));
            size_t body = allowed > paced.pacedHeaderLength() ? allowed - paced.pacedHeaderLength() : 0;
            paced.allow(allowed);
            // The second's bytes, taken by the updater and heard of on the
            // main thread, before the clock moves on; the whole feed, once
            // the main thread has heard that the download is over.
            ASSERT_TRUE(NMainRunLoop::shared()->runUntil(
                [&] {
                    if (updater->state() == kNUpdaterStateIdle)
                        return true;
                    return allowed < streamSize && paced.taken() >= allowed
                        && updater->feedProgressForTesting() >= int64_t(body);
                },
                60.0))
                << paced.taken() << " of " << allowed << " taken, " << updater->feedProgressForTesting() << " heard of";
            now += 1.0;
            for (size_t i = 0; i < checks.size() && updater->state() != kNUpdaterStateIdle; ++i) {
                if (checks[i].at > now)
                    continue;
                NSmartPtr<NSelector> call = checks[i].call;
                checks.erase(checks.begin() + long(i--));
                call->invoke();
            }
        }
        // The last bytes, or the error, on their way to the main thread.
        EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return updater->state() == kNUpdaterStateIdle; }, 60.0));
        EXPECT_LE(now - start, double(c.lastSecond) + 1.0);
        if (!c.ending) {
            EXPECT_EQ(ui->calls, (std::vector<std::string> { "checking", "simple 2.0 (5) over 1.0.0 (1)", "show" }));
            EXPECT_GE(now - start, double(c.lastSecond) - 2.0) << "read at the line's pace";
            EXPECT_FALSE(log.contains("ended.")) << log.text();
        } else {
            EXPECT_EQ(ui->calls, (std::vector<std::string> { "checking", "error 2000 manual", "show" }));
            EXPECT_TRUE(log.contains(c.ending)) << log.text();
        }
        updater->cancelAll();
        updater->setExchangeSchedulerForTesting(nullptr);
        updater->setMonotonicClockForTesting(nullptr);
    }
}

// "Skip this version" stores the offered build in simple mode or while the
// offer stands; otherwise it only goes idle.
TEST_F(UpdaterTest, SkipStoresTheOfferedBuild)
{
    server->put("newer.xml", ut::feed(kNewer));
    check("newer.xml", true);
    updater->skipVersion();
    EXPECT_EQ(ui->skipped, 5);
    updater->setSimpleMode(false);
    ui->skipped = 0;
    updater->skipVersion();
    EXPECT_EQ(ui->skipped, 0) << "no offer stands";
    EXPECT_EQ(updater->state(), kNUpdaterStateIdle);
}

// The manual-update page opens only when one is set; the alternative page
// only when asked for.
TEST_F(UpdaterTest, ManualUpdateOpensThePage)
{
    updater->setManualUpdateURLs(ut::str(kUpdaterManualPage), ut::str("https://alt.zu.invalid/"));
    updater->updateManually(false);
    updater->updateManually(true);
    updater->setManualUpdateURLs(nullptr, ut::str("https://alt.zu.invalid/"));
    updater->updateManually(true);
    updater->setManualUpdateURLs(ut::str(""), nullptr);
    updater->updateManually(false);
    EXPECT_EQ(ui->opened, (std::vector<std::string> { kUpdaterManualPage, "https://alt.zu.invalid/" }));
}

// The archive lands in the download folder; nobody can vouch for it, so it
// is deleted and error 2006 shown. With a verifier that vouches, the update
// is ready and "Update" hands the verifier's answer to the apply callbacks.
TEST_F(UpdaterTest, DownloadedArchiveIsVerifiedOrDeleted)
{
    updater->setSimpleMode(false);
    std::string archive(100000, 'a');
    server->put("Zu-2.0.zip", archive);
    server->put("offer.xml",
        ut::feed("url=\"" + server->url("Zu-2.0.zip")
            + "\" length=\"100000\" sparkle:version=\"5\" "
              "sparkle:shortVersionString=\"2.0\""));
    auto offerAndDownload = [&] {
        ui->notes.clear();
        updater->setAppcastURL(ut::str(server->url("offer.xml")));
        updater->checkForUpdates(true);
        ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !ui->notes.empty(); }, 20));
        ui->calls.clear();
        ui->progress.clear();
        updater->startDownload();
        EXPECT_EQ(ut::text(updater->updateFilePath()), temporary + "/Zu-2.0.zip");
        EXPECT_EQ(updater->state(), kNUpdaterStateDownloading);
    };

    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    static bool registered = false;
    if (!registered)
        EXPECT_EQ(factory->implementationCount(NNameMatch::ByPointer, NCSVerifier::kClassName), 0);
    offerAndDownload();
    {
        NLogCapture log;
        waitIdle();
        EXPECT_TRUE(log.contains("downloaded 100000 bytes.")) << log.text();
        EXPECT_TRUE(log.contains("verification result: 0."));
    }
    EXPECT_EQ(ui->calls, (std::vector<std::string> { "downloading", "show", "error 2006 manual", "show" }));
    ASSERT_FALSE(ui->progress.empty());
    EXPECT_EQ(ui->progress.back(), std::make_pair(uint64_t(100000), uint64_t(100000)));
    EXPECT_FALSE(updaterFileExists(temporary + "/Zu-2.0.zip"));
    EXPECT_FALSE(updater->updateFilePath());

    if (!registered) {
        factory->registerClass(
            VouchingVerifier::kClassName, NCSVerifier::kClassName,
            [] { return static_cast<NObject*>(new VouchingVerifier()); }, 1);
        registered = true;
    }
    struct Vouching {
        Vouching() { gVouching = true; }
        ~Vouching() { gVouching = false; }
    } vouching;
    offerAndDownload();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return updater->state() == kNUpdaterStateVerified; }, 20));
    EXPECT_EQ(ui->calls, (std::vector<std::string> { "downloading", "show", "ready" }));
    EXPECT_TRUE(updaterFileExists(temporary + "/Zu-2.0.zip"));

    NSmartPtr<Installer> installer = NMakeObject<Installer>();
    updater->applyList.add(installer.get(), &Installer::install);
    updater->apply();
    EXPECT_EQ(installer->results, (std::vector<std::string> { "verified " + temporary + "/Zu-2.0.zip" }));
    EXPECT_EQ(updater->state(), kNUpdaterStateIdle);
    EXPECT_FALSE(updater->updateFilePath());
    updater->applyList.removeTarget(installer.get());
}

// Progress of a body of unknown length reports UINT64_MAX as its total and
// reaches the windows at most every half second.
TEST_F(UpdaterTest, ProgressOfUnknownLengthIsThrottled)
{
    updater->setSimpleMode(false);
    server->put("offer.xml",
        ut::feed("url=\"" + server->url("unsized.zip")
            + "\" length=\"307200\" sparkle:version=\"5\" "
              "sparkle:shortVersionString=\"2.0\""));
    struct Case {
        double step;
        bool several;
    };
    const Case cases[] = { { 0.0, false }, { 1.0, true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        double now = 100;
        updater->setMonotonicClockForTesting([&] { return now += c.step; });
        updater->setAppcastURL(ut::str(server->url("offer.xml")));
        updater->checkForUpdates(true);
        ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !ui->notes.empty(); }, 20));
        ui->progress.clear();
        ui->notes.clear();
        updater->startDownload();
        waitIdle();
        ASSERT_GE(ui->progress.size(), 2u);
        EXPECT_EQ(ui->progress.back(), std::make_pair(uint64_t(307200), uint64_t(307200)));
        for (size_t i = 0; i + 1 < ui->progress.size(); ++i) {
            EXPECT_EQ(ui->progress[i].second, UINT64_MAX);
            EXPECT_LE(ui->progress[i].first, 307200u);
        }
        if (c.several)
            EXPECT_GE(ui->progress.size(), 3u);
        else
            EXPECT_EQ(ui->progress.size(), 2u) << "one report, then the final one";
        updater->setMonotonicClockForTesting(nullptr);
    }
}

// An archive announced past 1 GiB is cut off at its first bytes and fails
// like a failed download.
TEST_F(UpdaterTest, OversizedArchiveFailsTheDownload)
{
    updater->setSimpleMode(false);
    server->put("offer.xml",
        ut::feed("url=\"" + server->url("announced-2g.zip")
            + "\" length=\"2000000000\" "
              "sparkle:version=\"5\" sparkle:shortVersionString=\"2.0\""));
    updater->setAppcastURL(ut::str(server->url("offer.xml")));
    updater->checkForUpdates(true);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !ui->notes.empty(); }, 20));
    ui->calls.clear();
    NLogCapture log;
    updater->startDownload();
    waitIdle();
    EXPECT_TRUE(log.contains("refused: more than 1073741824 bytes.")) << log.text();
    EXPECT_EQ(ui->calls, (std::vector<std::string> { "downloading", "error 2004 manual", "show" }));
    EXPECT_FALSE(updater->updateFilePath());
}

// An archive that cannot be written fails with the write error.
TEST_F(UpdaterTest, UnwritableArchiveFailsWithTheWriteError)
{
    updater->setSimpleMode(false);
    updater->setTemporaryDirectoryForTesting(ut::str(temporary + "/missing/folder"));
    server->put("Zu-2.0.zip", std::string(1000, 'a'));
    server->put("offer.xml",
        ut::feed("url=\"" + server->url("Zu-2.0.zip")
            + "\" length=\"1000\" "
              "sparkle:version=\"5\" sparkle:shortVersionString=\"2.0\""));
    updater->setAppcastURL(ut::str(server->url("offer.xml")));
    updater->checkForUpdates(true);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !ui->notes.empty(); }, 20));
    ui->calls.clear();
    NLogCapture log;
    updater->startDownload();
    waitIdle();
    EXPECT_TRUE(log.contains("writing to [" + temporary + "/missing/folder/Zu-2.0.zip]."));
    EXPECT_FALSE(log.contains("written successfully."));
    EXPECT_EQ(ui->calls, (std::vector<std::string> { "downloading", "show", "error 2005 manual", "show" }));
}

// Actions in the wrong state log it and leave the updater idle.
TEST_F(UpdaterTest, ActionsOutOfTurnAreRefused)
{
    NLogCapture log;
    updater->startDownload();
    EXPECT_TRUE(log.contains("state mismatch (0)."));
    EXPECT_EQ(updater->state(), kNUpdaterStateIdle);
    EXPECT_TRUE(ui->calls.empty());
    // Delaying is for automatic updates only.
    updater->setDelayUpdates(true);
    EXPECT_FALSE(log.contains("delaying updates"));
}

} // namespace
