#include "app/NUpdater.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <string>

#include "ZuShared/coding/NXMLDocument.h"
#include "ZuShared/coding/NXMLParser.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/mac/NDeviceInfo.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/system/NSystemDirectories.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NTimer.h"
#include "app/NCSVerifier.h"
#include "app/NUpdaterUIController.h"

#define kModule "Updater"

N_REGISTER_CLASS_NAME(NUpdater);

namespace {

// The shortest time between two checks, in seconds.
constexpr double kUpdaterShortestInterval = 30.0;
// Progress reaches the windows at most this often, in seconds.
constexpr double kUpdaterProgressSeconds = 0.5;
// The archive's name when its address gives none that can be used.
constexpr char kUpdaterFixedArchiveName[] = "update";

} // namespace

// A download of the updater: the body is collected in memory, so it knows
// the most bytes it may bring.
class NUpdaterDownload final : public NDownloadQueueItem {
    N_CLASS(NUpdaterDownload, NDownloadQueueItem)
public:
    NUpdaterDownload(NString* url, int64_t mostBytes)
        : NDownloadQueueItem(url, nullptr)
        , m_mostBytes(mostBytes)
    {
    }

    const int64_t m_mostBytes;
    // Exchange thread only: the download was cut off for its size.
    bool m_refused = false;
    // The bytes received so far: set on the exchange thread, read by the
    // progress check on the main thread.
    std::atomic<int64_t> m_progress { 0 };

    // Main thread only, for a limited exchange: how its body has come so
    // far, on the updater's monotonic clock.
    bool m_limited = false;
    double m_queuedAt = 0;
    int64_t m_seen = 0; // the bytes the main thread has heard of
    double m_firstByteAt = -1;
    double m_lastByteAt = 0;
    double m_windowStart = 0;
    int64_t m_windowBytes = 0;
    double m_longestSilence = 0; // within the window, up to its last byte
    bool m_lengthened = false;
    // Raised with each check scheduled: an earlier one does nothing.
    uint64_t m_checkTicket = 0;
};

namespace {

// Seconds as the log shows them: whole, within the range of an int.
int updaterWholeSeconds(double seconds)
{
    if (!(seconds > 0))
        return 0;
    if (seconds >= double(INT_MAX))
        return INT_MAX;
    return int(seconds);
}

NSmartPtr<NString> updaterString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

bool updaterIsEmpty(NString* string)
{
    return !string || string->length() == 0;
}

// The first child element of `parent` named `name`, or null.
NXMLNode* updaterChildNamed(NXMLNode* parent, NString* name)
{
    NSmartPtr<NMutableArray> children;
    parent->children(children);
    for (uint64_t i = 0; children && i < children->count(); ++i) {
        auto* child = NCast<NXMLNode>(children->objectAtIndexNoRetain(i));
        if (!child)
            continue;
        NSmartPtr<NString> childName;
        child->name(childName);
        if (NIsEqual(childName, name))
            return child;
    }
    return nullptr;
}

// A number of the feed: 0 when the text is none or does not fit.
int32_t updaterNumber(NString* text)
{
    int32_t value = 0;
    if (!text || text->getInt(&value, 10).m_code != 0)
        return 0;
    return value;
}

} // namespace

NUpdater::NUpdater()
{
    m_downloadQueue = NMakeObject<NDownloadQueue>();
    m_currentVersion = NSTR("1.0.0");
    NMutableDictionary::create(m_queryParameters);
    NClassFactory::sharedInstanceOf(m_ui);
}

NUpdater::~NUpdater()
{
    ++m_timerGeneration;
    if (m_checkTimer)
        m_checkTimer->invalidate();
    m_downloadQueue->cancelAll();
}

void NUpdater::sharedInstance(NSmartPtr<NUpdater>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

void NUpdater::setUserInterfaceForTesting(NUpdaterUIController* ui)
{
    m_ui = ui;
}

int64_t NUpdater::feedProgressForTesting() const
{
    auto* download = NCast<NUpdaterDownload>(m_appcastItem.get());
    return download ? download->m_seen : 0;
}

void NUpdater::setTemporaryDirectoryForTesting(NString* path)
{
    m_temporaryDirectory = path;
}

double NUpdater::wallNow()
{
    return m_wallClock ? m_wallClock() : NDate::absoluteNow();
}

double NUpdater::monotonicNow()
{
    return m_monotonicClock ? m_monotonicClock() : double(NTime::now()) / 1000000.0;
}

// MARK: - Configuration

void NUpdater::setAppcastURL(NString* address)
{
    if (NIsEqual(address, m_appcastURL))
        return;
    NLog(kModule, this, 3, "changing appcast URL to [%N].", address);
    m_appcastURL = address;
    cancelAll();
    if (m_ui)
        m_ui->reset();
    if (m_autoCheck)
        scheduleFirstCheck();
}

void NUpdater::setManualUpdateURLs(NString* page, NString* alternativePage)
{
    m_manualUpdateURL = page;
    m_alternativeUpdateURL = alternativePage;
}

void NUpdater::setApplicationInfo(NString* bundleIdentifier, NString* version, int32_t build)
{
    m_currentVersion = version;
    m_currentBuild = build;
    NSmartPtr<NString> application;
    NString::withCStringFormat(application, "%N:%N:%d", bundleIdentifier, version, build);
    m_queryParameters->setObjectForKey(application, NSTR("a"));
}

void NUpdater::setSystemInfo(NString* system)
{
    m_queryParameters->setOrRemoveObjectForKey(system, NSTR("si"));
}

void NUpdater::setUID(NString* uid)
{
    m_uidOverride = uid;
}

void NUpdater::setKeyParameter(NString* key)
{
    m_queryParameters->setOrRemoveObjectForKey(key, NSTR("k"));
}

void NUpdater::setDarkMode(bool dark)
{
    m_queryParameters->setOrRemoveObjectForKey(dark ? NSTR("dark") : nullptr, NSTR("f"));
}

void NUpdater::addQueryParameters(NDictionary* parameters)
{
    if (parameters)
        m_queryParameters->addEntriesFromDictionary(parameters);
}

void NUpdater::setCheckInterval(double seconds)
{
    // Also for NaN: a check at least every so often, never a busy loop.
    m_checkInterval = seconds >= kUpdaterShortestInterval ? seconds : kUpdaterShortestInterval;
}

void NUpdater::setManualUpdateAllowed(bool allowed)
{
    m_manualUpdateAllowed = allowed;
    if (m_ui)
        m_ui->setManualUpdateAllowed(allowed);
}

void NUpdater::setDelayUpdates(bool delay)
{
    if (!m_automaticUpdate || delay == m_delayUpdates)
        return;
    NLog(kModule, this, 3, "delaying updates [%d].", delay ? 1 : 0);
    m_delayUpdates = delay;
    if (!delay && m_updateFilePath)
        apply();
}

// MARK: - Timers

void NUpdater::setAutoCheck(bool autoCheck)
{
    if (autoCheck == m_autoCheck)
        return;
    NLog(kModule, this, 3, "setting autoCheck to %d.", autoCheck ? 1 : 0);
    m_autoCheck = autoCheck;
    if (autoCheck) {
        scheduleFirstCheck();
        return;
    }
    cancelAll();
    if (m_timerPending) {
        NLog(kModule, this, 3, "stopping check timer.");
        stopTimer();
    }
}

void NUpdater::scheduleFirstCheck()
{
    NLog(kModule, this, 3, "scheduling first check in %d seconds.", updaterWholeSeconds(m_firstCheckDelay));
    stopTimer();
    m_checkStarted = false;
    armTimer(m_firstCheckDelay, true);
}

void NUpdater::scheduleNextCheck()
{
    NLog(kModule, this, 3, "scheduling next check in %d seconds.", updaterWholeSeconds(m_checkInterval));
    stopTimer();
    armTimer(m_checkInterval, false);
}

void NUpdater::armTimer(double seconds, bool first)
{
    m_timerPending = true;
    if (m_timerScheduler) {
        m_timerScheduler(NSelectorWithTarget::create(this, &NUpdater::timerDue, m_timerGeneration, first), seconds);
        return;
    }
    NTimer::scheduledTimer(
        NTimerCallback::create(this, first ? &NUpdater::firstCheckTimerFired : &NUpdater::checkTimerFired), false,
        nullptr, seconds, m_checkTimer);
}

void NUpdater::stopTimer()
{
    ++m_timerGeneration;
    m_timerPending = false;
    if (!m_checkTimer)
        return;
    m_checkTimer->invalidate();
    m_checkTimer = nullptr;
}

void NUpdater::firstCheckTimerFired(NTimer* timer)
{
    if (timer != m_checkTimer.get())
        return;
    m_checkTimer = nullptr;
    m_timerPending = false;
    fireFirstCheck();
}

void NUpdater::checkTimerFired(NTimer* timer)
{
    if (timer != m_checkTimer.get())
        return;
    m_checkTimer = nullptr;
    m_timerPending = false;
    fireCheck();
}

void NUpdater::timerDue(uint64_t generation, bool first)
{
    if (generation != m_timerGeneration || !m_timerPending)
        return;
    m_timerPending = false;
    if (first)
        fireFirstCheck();
    else
        fireCheck();
}

void NUpdater::fireFirstCheck()
{
    NLog(kModule, this, 3, "first check timer fired.");
    scheduleNextCheck();
    // A check the person started meanwhile counts as the first.
    if (!m_checkStarted)
        checkForUpdates(true);
}

void NUpdater::fireCheck()
{
    NLog(kModule, this, 3, "check timer fired.");
    scheduleNextCheck();
    checkForUpdates(true);
}

// MARK: - Checking

void NUpdater::refreshQuery()
{
    NSmartPtr<NDeviceInfo> device;
    NDeviceInfo::sharedInstance(device);
    NSmartPtr<NString> uid = m_uidOverride;
    if (!uid && device)
        device->copyDeviceUID(uid);
    m_queryParameters->setObjectForKey(uid ? uid.get() : NSTR("unknown"), NSTR("uid"));

    double now = wallNow();
    uint32_t seconds = !(now > 0) ? 0 : now >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(now);
    NSmartPtr<NString> timestamp;
    NString::withCStringFormat(timestamp, "%u", seconds);
    m_queryParameters->setObjectForKey(timestamp, NSTR("ts"));

    NSmartPtr<NString> architecture;
    if (device)
        device->copyCPUArchitectureName(architecture);
    m_queryParameters->setOrRemoveObjectForKey(architecture, NSTR("ca"));
    m_queryParameters->setObjectForKey(NSTR("64"), NSTR("bt"));
}

void NUpdater::checkAddress(NSmartPtr<NString>& out)
{
    refreshQuery();
    NSmartPtr<NString> query;
    NURL::queryStringWithDictionary(m_queryParameters, query);
    std::string address = m_appcastURL ? m_appcastURL->stdString() : std::string();
    // A feed address that carries a query of its own keeps it: the updater's
    // pairs join it instead of starting a second query.
    address += address.find('?') == std::string::npos ? '?' : '&';
    address += query ? query->stdString() : std::string();
    out = updaterString(address);
}

void NUpdater::checkForUpdates(bool silent)
{
    NLog(kModule, this, 3, "checking for updates, silent: %d.", silent ? 1 : 0);
    m_checkStarted = true;
    if (updaterIsEmpty(m_appcastURL)) {
        NLog(kModule, this, 3, "empty appcast url, skip checking.");
        return;
    }
    if (m_state != kNUpdaterStateIdle) {
        NLog(kModule, this, 3, "already checking, state %d, silent %d.", m_state, m_silent ? 1 : 0);
        if (!m_silent && m_ui)
            m_ui->show();
        return;
    }
    m_silent = silent;
    if (!silent && m_ui)
        m_ui->showChecking();
    NSmartPtr<NString> address;
    checkAddress(address);
    m_state = kNUpdaterStateFetching;
    NLog(kModule, this, 3, "queueing for download: %N.", address);
    queueDownload(address, kNUpdaterMostFeedBytes, true, m_appcastItem);
}

void NUpdater::queueDownload(NString* address, int64_t mostBytes, bool limited, NSmartPtr<NDownloadQueueItem>& out)
{
    NSmartPtr<NUpdaterDownload> download(new NUpdaterDownload(address, mostBytes));
    NSmartPtr<NDownloadQueueItem> item(download.get());
    // Set before the queue has it: a download that cannot even start fails
    // inside addItem.
    out = item;
    m_downloadQueue->addItem(item, this);
    // The connection's own limit is on silence only: a server that sends a
    // byte now and then would keep the exchange, and with it the check and
    // the queue, going for good. Until the body's first byte only a start
    // that never comes is ended (a header sent a byte at a time): silence
    // before it is the connection's to judge.
    if (!limited || out != item)
        return;
    download->m_limited = true;
    download->m_queuedAt = monotonicNow();
    scheduleExchangeCheck(download.get(), 2 * m_exchangeWindow);
}

void NUpdater::scheduleExchangeCheck(NUpdaterDownload* download, double seconds)
{
    NSmartPtr<NDownloadQueueItem> item(download);
    NSmartPtr<NSelector> check = NSelectorWeak(this, &NUpdater::exchangeCheckDue, item, ++download->m_checkTicket);
    if (m_exchangeScheduler) {
        m_exchangeScheduler(check, seconds);
        return;
    }
    NPerformSelectorAfterDelay(check, nullptr, seconds);
}

void NUpdater::noteExchangeBytes(NUpdaterDownload* download)
{
    int64_t bytes = download->m_progress.load();
    if (bytes <= download->m_seen)
        return;
    double now = monotonicNow();
    download->m_seen = bytes;
    if (download->m_firstByteAt < 0) {
        // The rate is judged from here on, a window at a time.
        download->m_firstByteAt = now;
        download->m_lastByteAt = now;
        download->m_windowStart = now;
        download->m_windowBytes = 0;
        download->m_longestSilence = 0;
        scheduleExchangeCheck(download, m_exchangeWindow);
        return;
    }
    double silence = now - std::max(download->m_lastByteAt, download->m_windowStart);
    download->m_longestSilence = std::max(download->m_longestSilence, silence);
    download->m_lastByteAt = now;
}

void NUpdater::exchangeCheckDue(NSmartPtr<NDownloadQueueItem> item, uint64_t ticket)
{
    if (!item || (item != m_appcastItem && item != m_releaseNotesItem))
        return; // over, one way or another
    auto* download = NCast<NUpdaterDownload>(item.get());
    if (!download || ticket != download->m_checkTicket)
        return;
    // Bytes stored whose report is still on its way count from now.
    noteExchangeBytes(download);
    double now = monotonicNow();
    if (download->m_firstByteAt < 0) {
        NLog(kModule, this, 1, "download of %N brought no byte of its body in %d seconds: ended.", item->m_url.get(),
            updaterWholeSeconds(now - download->m_queuedAt));
        m_downloadQueue->cancelItem(item);
        onFailed(item, kNResultTimeout);
        return;
    }
    // A window measures how fast the bytes come while they come: its
    // longest silence, the one under way included, is the connection's read
    // time-out's to judge, and the window is lengthened once by it. Other
    // pauses count, so bytes sent now and then end the exchange, however
    // they are spaced. Measured over the time that passed, which a busy main
    // thread may make longer than the window: the rate, not the window,
    // decides.
    double silence = std::max(download->m_longestSilence,
        now - std::max(download->m_lastByteAt, download->m_windowStart));
    double counted = now - download->m_windowStart - silence;
    if (!download->m_lengthened && silence > 0 && counted < m_exchangeWindow) {
        download->m_lengthened = true;
        scheduleExchangeCheck(download, m_exchangeWindow - counted);
        return;
    }
    int64_t brought = download->m_seen - download->m_windowBytes;
    if (!(counted > 0) || double(brought) >= double(kNUpdaterExchangeLeastBytesPerSecond) * counted) {
        download->m_windowStart = now;
        download->m_windowBytes = download->m_seen;
        download->m_longestSilence = 0;
        download->m_lengthened = false;
        scheduleExchangeCheck(download, m_exchangeWindow);
        return;
    }
    NLog(kModule, this, 1, "download of %N brought %lld bytes in %d seconds, fewer than %lld a second: ended.",
        item->m_url.get(), static_cast<long long>(brought), updaterWholeSeconds(counted),
        static_cast<long long>(kNUpdaterExchangeLeastBytesPerSecond));
    m_downloadQueue->cancelItem(item);
    onFailed(item, kNResultTimeout);
}

void NUpdater::cancelAll()
{
    NLog(kModule, this, 3, "canceling all operations.");
    m_downloadQueue->cancelAll();
    // Reports of these downloads still on their way are not theirs any more.
    m_appcastItem = nullptr;
    m_releaseNotesItem = nullptr;
    m_updateItem = nullptr;
    m_state = kNUpdaterStateIdle;
}

void NUpdater::stateMismatch()
{
    NLog(kModule, this, 3, "state mismatch (%d).", m_state);
    m_state = kNUpdaterStateIdle;
}

void NUpdater::dropUpdate()
{
    m_updateFilePath = nullptr;
    m_verificationResult = nullptr;
}

void NUpdater::versionText(NString* shortVersion, int32_t build, NSmartPtr<NString>& out)
{
    NString::withCStringFormat(out, "%N (%d)", shortVersion, build);
}

// MARK: - The feed

int32_t NUpdater::readAppcastItem(NData* body, NSmartPtr<NMutableDictionary>& out)
{
    out = nullptr;
    NSmartPtr<NXMLParser> parser = NMakeObject<NXMLParser>(body);
    NSmartPtr<NXMLDocument> document;
    if (parser->parse().m_code == 0)
        parser->document(document);
    if (!document)
        return kNUpdaterErrorFeedNotXML;

    // The document stands for its root element.
    NSmartPtr<NMutableArray> channels;
    document->children(channels);
    NXMLNode* item = nullptr;
    for (uint64_t i = 0; channels && !item && i < channels->count(); ++i) {
        auto* channel = NCast<NXMLNode>(channels->objectAtIndexNoRetain(i));
        NSmartPtr<NString> name;
        if (channel)
            channel->name(name);
        if (NIsEqual(name, NSTR("channel")))
            item = updaterChildNamed(channel, NSTR("item"));
    }
    if (!item)
        return kNUpdaterErrorNoItem;

    NMutableDictionary::create(out);
    NSmartPtr<NMutableArray> children;
    item->children(children);
    for (uint64_t i = 0; children && i < children->count(); ++i) {
        auto* child = NCast<NXMLNode>(children->objectAtIndexNoRetain(i));
        if (!child)
            continue;
        NSmartPtr<NString> name, text;
        child->name(name);
        child->text(text);
        if (!name)
            continue;
        if (text)
            out->setObjectForKey(text, name);
        if (NIsEqual(name, NSTR("enclosure"))) {
            NSmartPtr<NMutableDictionary> attributes;
            child->attributes(attributes);
            if (attributes)
                out->setObjectForKey(attributes, name);
        }
    }
    return 0;
}

int32_t NUpdater::readRelease(NDictionary* item, NUpdaterRelease& out)
{
    out = NUpdaterRelease();
    NSmartPtr<NDictionary> enclosure;
    if (item) {
        item->getDictionary(NSTR("enclosure"), enclosure);
        item->getString(NSTR("sparkle:releaseNotesLink"), out.releaseNotesLink);
    }
    NSmartPtr<NString> build;
    if (enclosure) {
        enclosure->getString(NSTR("sparkle:version"), build);
        enclosure->getString(NSTR("sparkle:shortVersionString"), out.shortVersion);
        enclosure->getString(NSTR("url"), out.url);
        NSmartPtr<NString> length;
        enclosure->getString(NSTR("length"), length);
        out.length = updaterNumber(length);
    }
    out.build = updaterNumber(build);
    if (!build || !out.shortVersion)
        return kNUpdaterErrorIncompleteEnclosure;
    return 0;
}

void NUpdater::archiveFileName(NString* address, NSmartPtr<NString>& out)
{
    std::string text = address ? address->stdString() : std::string();
    text = text.substr(0, text.find_first_of("?#"));
    size_t authority = text.find("://");
    size_t pathStart = authority == std::string::npos ? 0 : text.find('/', authority + 3);
    std::string name;
    if (pathStart != std::string::npos) {
        size_t slash = text.rfind('/');
        name = slash == std::string::npos ? text.substr(pathStart) : text.substr(slash + 1);
    }
    // The name is joined to a folder: it must name a file inside it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos
        || name.find('\0') != std::string::npos)
        name = kUpdaterFixedArchiveName;
    out = updaterString(name);
    if (!out)
        out = updaterString(kUpdaterFixedArchiveName);
}

void NUpdater::appcastFetched(NDictionary* item)
{
    NLog(kModule, this, 3, "appcast fetched.");
    if (m_state != kNUpdaterStateFetching) {
        stateMismatch();
        return;
    }
    NUpdaterRelease release;
    if (readRelease(item, release) != 0) {
        reportError(kNUpdaterErrorIncompleteEnclosure);
        return;
    }
    NSmartPtr<NString> newVersion;
    versionText(release.shortVersion, release.build, newVersion);
    NLog(kModule, this, 3, "update build number: %d.", release.build);
    if (release.build <= m_currentBuild) {
        if (!m_silent && m_ui)
            m_ui->showUpToDate(newVersion);
        m_state = kNUpdaterStateIdle;
        return;
    }
    if (m_delayUpdates && m_updateFilePath && m_fetchedBuild == release.build) {
        NSmartPtr<NFileManager> files;
        NFileManager::sharedInstance(files);
        bool directory = false;
        if (files && files->fileExists(m_updateFilePath, &directory) && !directory) {
            NLog(kModule, this, 3, "update is already downloaded to [%N].", m_updateFilePath.get());
            m_state = kNUpdaterStateIdle;
            return;
        }
    }
    m_fetchedBuild = release.build;
    m_updateURL = release.url;
    m_updateLength = release.length;
    // A length that is no positive number announces no archive.
    if (updaterIsEmpty(m_updateURL) || m_updateLength <= 0) {
        reportError(kNUpdaterErrorIncompleteEnclosure);
        return;
    }
    NLog(kModule, this, 3, "update url: %N.", m_updateURL.get());
    NLog(kModule, this, 3, "update length: %d.", m_updateLength);
    if (m_silent && m_ui && release.build == m_ui->skippedVersion()) {
        NLog(kModule, this, 3, "skipped version.");
        m_state = kNUpdaterStateIdle;
        return;
    }
    NLog(kModule, this, 3, "new update available!");
    NSmartPtr<NString> currentVersion;
    versionText(m_currentVersion, m_currentBuild, currentVersion);
    if (m_simpleMode) {
        m_state = kNUpdaterStateIdle;
        if (m_ui) {
            m_ui->showUpdateAvailableSimple(newVersion, currentVersion);
            m_ui->show();
        }
        return;
    }
    m_state = kNUpdaterStateUpdateAvailable;
    if (m_automaticUpdate) {
        startDownload();
        return;
    }
    if (m_ui) {
        m_ui->showUpdateAvailable(newVersion, currentVersion, !updaterIsEmpty(m_updateURL));
        m_ui->show();
    }
    m_releaseNotesURL = release.releaseNotesLink;
    if (m_releaseNotesURL) {
        NLog(kModule, this, 3, "update changelog: %N.", m_releaseNotesURL.get());
        queueDownload(m_releaseNotesURL, kNUpdaterMostFeedBytes, true, m_releaseNotesItem);
        return;
    }
    m_releaseNotes = NSTR("No release notes available.");
    if (m_ui)
        m_ui->setReleaseNotes(m_releaseNotes);
}

void NUpdater::appcastFetchFailed(int32_t code)
{
    NLog(kModule, this, 3, "appcast fetch failed.");
    if (m_state != kNUpdaterStateFetching) {
        stateMismatch();
        return;
    }
    // A silent check bothers nobody with a feed it could not read.
    if (m_silent) {
        m_state = kNUpdaterStateIdle;
        return;
    }
    reportError(code);
}

void NUpdater::reportError(int32_t code)
{
    NLog(kModule, this, 1, "updater error: %d.", code);
    m_state = kNUpdaterStateIdle;
    dropUpdate();
    if (!m_ui)
        return;
    m_ui->showError(code, !updaterIsEmpty(m_manualUpdateURL));
    m_ui->show();
}

void NUpdater::releaseNotesFetched(NData* body)
{
    NSmartPtr<NString> notes;
    if (body)
        NString::withData(body, kNStringEncodingUTF8, notes);
    // Bytes that are no UTF-8 text are no notes anyone could read.
    m_releaseNotes = notes ? notes.get() : NSTR("Release notes download failed.");
    if (m_ui)
        m_ui->setReleaseNotes(m_releaseNotes);
}

// MARK: - The update

void NUpdater::startDownload()
{
    NLog(kModule, this, 3, "proceeding with update download.");
    if (m_state != kNUpdaterStateFetching && m_state != kNUpdaterStateUpdateAvailable) {
        stateMismatch();
        return;
    }
    NLog(kModule, this, 3, "update enclosure retrieved, downloading update: %N.", m_updateURL.get());
    NSmartPtr<NString> name;
    archiveFileName(m_updateURL, name);
    NSmartPtr<NString> folder = m_temporaryDirectory;
    if (!folder) {
        NSmartPtr<NSystemDirectories> directories;
        NSystemDirectories::newInstance(directories);
        if (directories)
            directories->temporaryDirectory(folder);
    }
    if (updaterIsEmpty(folder))
        m_updateFilePath = name;
    else
        folder->stringByAppendingPathComponent(name, m_updateFilePath);
    m_state = kNUpdaterStateDownloading;
    m_lastProgressTime = -1;
    if (m_ui)
        m_ui->showDownloading();
    queueDownload(m_updateURL, kNUpdaterMostArchiveBytes, false, m_updateItem);
}

void NUpdater::updateDownloaded(NData* body)
{
    if (m_state != kNUpdaterStateDownloading) {
        stateMismatch();
        dropUpdate();
        return;
    }
    uint64_t length = body ? body->length() : 0;
    NLog(kModule, this, 3, "downloaded %u bytes.", unsigned(length));
    if (m_ui) {
        m_ui->setProgress(length, length);
        m_ui->show();
    }
    NLog(kModule, this, 3, "writing to [%N].", m_updateFilePath.get());
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    if (!files || !body || files->writeFile(m_updateFilePath, body).m_code != 0) {
        reportError(kNUpdaterErrorUpdateWrite);
        return;
    }
    NLog(kModule, this, 3, "written successfully.");

    NSmartPtr<NObject> result;
    NSmartPtr<NCSVerifier> verifier;
    NClassFactory::newInstanceOf(verifier);
    if (verifier) {
        verifier->verify(m_updateFilePath, m_verificationRequirement, NSTR("Morvane"), result);
        if (!result)
            verifier->verify(m_updateFilePath, m_verificationRequirement, NSTR("Tepora"), result);
    }
    NLog(kModule, this, 3, "verification result: %d.", result ? 1 : 0);
    if (!result) {
        // An archive nobody vouches for is not left lying around.
        (void)files->removeItem(m_updateFilePath);
        reportError(kNUpdaterErrorVerification);
        return;
    }
    m_verificationResult = result;
    m_state = kNUpdaterStateVerified;
    if (m_ui)
        m_ui->showReadyToInstall(m_automaticUpdate);
    else
        apply();
}

void NUpdater::skipVersion()
{
    NLog(kModule, this, 3, "skipping new version: %d.", m_fetchedBuild);
    if (m_simpleMode || m_state == kNUpdaterStateUpdateAvailable) {
        if (m_ui)
            m_ui->setSkippedVersion(m_fetchedBuild);
    } else {
        NLog(kModule, this, 3, "state mismatch (%d).", m_state);
    }
    m_state = kNUpdaterStateIdle;
}

void NUpdater::updateManually(bool alternative)
{
    bool possible = !updaterIsEmpty(m_manualUpdateURL);
    NLog(kModule, this, 3, "updating manually, can update manually %d.", possible ? 1 : 0);
    if (!possible || !m_ui)
        return;
    NString* address = alternative ? m_alternativeUpdateURL.get() : m_manualUpdateURL.get();
    if (address)
        m_ui->openURL(address);
}

void NUpdater::apply()
{
    NLog(kModule, this, 3, "proceeding with update apply.");
    cancelAll();
    if (m_delayUpdates) {
        NLog(kModule, this, 3, "updates are delayed, fetched build number [%d].", m_fetchedBuild);
        return;
    }
    NSmartPtr<NObject> result = m_verificationResult;
    applyList.invoke(result);
    dropUpdate();
}

// MARK: - Downloads

void NUpdater::downloadProgress(NDownloadQueue* queue, NDownloadQueueItem* item)
{
    int64_t received = item->m_received;
    int64_t expected = item->expectedLength();
    auto* download = NCast<NUpdaterDownload>(item);
    if (download)
        download->m_progress.store(received);
    if (download && (received > download->m_mostBytes || expected > download->m_mostBytes)) {
        if (download->m_refused)
            return;
        download->m_refused = true;
        NLog(kModule, this, 1, "download of %N refused: more than %lld bytes.", item->m_url.get(),
            static_cast<long long>(download->m_mostBytes));
        NSmartPtr<NDownloadQueueItem> held(item);
        // Cut off here, on the exchange thread, before more arrives.
        queue->cancelItem(item);
        NPerformOnMainThread(NSelectorWithTarget::create(this, &NUpdater::onFailed, held, kNResultOverflow), false);
        return;
    }
    // One report on its way is enough: it is about the latest bytes by the
    // time the next one is wanted.
    if (m_progressQueued.exchange(true))
        return;
    NSmartPtr<NDownloadQueueItem> held(item);
    NPerformOnMainThread(NSelectorWithTarget::create(this, &NUpdater::onProgress, held, received, expected), false);
}

void NUpdater::downloadFinished(NDownloadQueue*, NDownloadQueueItem* item)
{
    NSmartPtr<NDownloadQueueItem> held(item);
    if (NMainRunLoop::isMainThread()) {
        onFinished(held);
        return;
    }
    NPerformOnMainThread(NSelectorWithTarget::create(this, &NUpdater::onFinished, held), false);
}

void NUpdater::downloadFailed(NDownloadQueue*, NDownloadQueueItem* item, int32_t code)
{
    NSmartPtr<NDownloadQueueItem> held(item);
    if (NMainRunLoop::isMainThread()) {
        onFailed(held, code);
        return;
    }
    NPerformOnMainThread(NSelectorWithTarget::create(this, &NUpdater::onFailed, held, code), false);
}

void NUpdater::onProgress(NSmartPtr<NDownloadQueueItem> item, int64_t received, int64_t expected)
{
    // Reset before the bytes are read: a report the exchange thread left
    // out while this one was on its way is counted here, or sent anew.
    m_progressQueued = false;
    if (item && (item == m_appcastItem || item == m_releaseNotesItem)) {
        auto* download = NCast<NUpdaterDownload>(item.get());
        if (download && download->m_limited)
            noteExchangeBytes(download);
        return;
    }
    if (!item || item != m_updateItem)
        return;
    if (m_state != kNUpdaterStateDownloading) {
        stateMismatch();
        dropUpdate();
        return;
    }
    double now = monotonicNow();
    if (m_lastProgressTime >= 0 && now - m_lastProgressTime <= kUpdaterProgressSeconds)
        return;
    m_lastProgressTime = now;
    if (m_ui)
        m_ui->setProgress(uint64_t(received), expected < 0 ? UINT64_MAX : uint64_t(expected));
}

void NUpdater::onFinished(NSmartPtr<NDownloadQueueItem> item)
{
    if (!item)
        return;
    NSmartPtr<NData> body(item->m_data.get());
    auto* download = NCast<NUpdaterDownload>(item.get());
    if (download && body && int64_t(body->length()) > download->m_mostBytes) {
        onFailed(item, kNResultOverflow);
        return;
    }
    if (item == m_appcastItem) {
        m_appcastItem = nullptr;
        NSmartPtr<NMutableDictionary> found;
        int32_t code = readAppcastItem(body, found);
        if (code != 0) {
            appcastFetchFailed(code);
            return;
        }
        appcastFetched(found);
        return;
    }
    if (item == m_releaseNotesItem) {
        m_releaseNotesItem = nullptr;
        releaseNotesFetched(body);
        return;
    }
    if (item == m_updateItem) {
        m_updateItem = nullptr;
        updateDownloaded(body);
    }
}

void NUpdater::onFailed(NSmartPtr<NDownloadQueueItem> item, int32_t code)
{
    if (!item)
        return;
    NLog(kModule, this, 3, "download of %N failed: %s.", item->m_url.get(), NResultText(code));
    if (item == m_appcastItem) {
        m_appcastItem = nullptr;
        appcastFetchFailed(kNUpdaterErrorFeedDownload);
        return;
    }
    if (item == m_releaseNotesItem) {
        m_releaseNotesItem = nullptr;
        m_releaseNotes = NSTR("Release notes download failed.");
        if (m_ui)
            m_ui->setReleaseNotes(m_releaseNotes);
        return;
    }
    if (item != m_updateItem)
        return;
    m_updateItem = nullptr;
    dropUpdate();
    if (m_state != kNUpdaterStateDownloading) {
        stateMismatch();
        return;
    }
    reportError(kNUpdaterErrorUpdateDownload);
}
