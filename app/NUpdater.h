#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "ZuShared/http/NDownloadQueue.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/thread/NSelector.h"

class NData;
class NDictionary;
class NMutableDictionary;
class NString;
class NTimer;
class NUpdaterDownload;
class NUpdaterUIController;

// Where the updater stands.
enum NUpdaterState : int32_t {
    kNUpdaterStateIdle = 0,
    kNUpdaterStateFetching = 1,
    kNUpdaterStateUpdateAvailable = 2,
    kNUpdaterStateDownloading = 3,
    kNUpdaterStateVerified = 4,
};

// The errors the updater reports, shown as "Error: %d".
enum : int32_t {
    kNUpdaterErrorFeedDownload = 2000,
    kNUpdaterErrorFeedNotXML = 2001,
    kNUpdaterErrorNoItem = 2002,
    kNUpdaterErrorIncompleteEnclosure = 2003,
    kNUpdaterErrorUpdateDownload = 2004,
    kNUpdaterErrorUpdateWrite = 2005,
    kNUpdaterErrorVerification = 2006,
    kNUpdaterErrorReserved = 2007,
};

// The most a download may bring: everything is collected in memory, so a
// larger body fails like a failed download.
constexpr int64_t kNUpdaterMostFeedBytes = 4 * 1024 * 1024;
constexpr int64_t kNUpdaterMostArchiveBytes = 1024 * 1024 * 1024;
// A feed or release-notes exchange must keep making progress: one that
// brings fewer than kNUpdaterExchangeLeastBytesPerSecond bytes a second on
// average over a window of kNUpdaterExchangeWindowSeconds (the first from
// the body's first byte, each next from the end of the one before) is
// ended. Each window's longest silence is left to the connection's read
// time-out and lengthens the window once; a body whose first byte has not
// come two windows after the exchange was queued is ended too. A server
// that keeps the connection alive with a byte now and then would otherwise
// hold the check for good, while a slow line that keeps bringing bytes, or
// stalls once a window, gets its feed whole however long it takes (each is
// at most 4 MiB).
constexpr double kNUpdaterExchangeWindowSeconds = 60.0;
constexpr int64_t kNUpdaterExchangeLeastBytesPerSecond = 256;

// The newest release as a feed's item describes it.
struct NUpdaterRelease {
    // "sparkle:version" read as a decimal number; 0 for text that is none.
    int32_t build = 0;
    NSmartPtr<NString> shortVersion;
    NSmartPtr<NString> url;
    // The enclosure's "length"; 0 when it is missing or no number.
    int32_t length = 0;
    NSmartPtr<NString> releaseNotesLink;
};

// Keeps the application up to date from an appcast feed: on a timer it
// fetches the feed (an RSS document whose first item with an enclosure
// describes the newest release), compares the release's build number with
// the running one and tells the person when a newer one exists. In simple
// mode it only announces the release, with a way to the manual-update page;
// otherwise it can download the archive, have its code signature checked and
// hand it to the apply callbacks.
//
// Main thread only: its timers fire there, the windows call it there, and
// the download queue's callbacks, which come on the exchange threads, move
// their work there before touching anything. One process-wide instance
// (sharedInstance).
class NUpdater : public NObject, public MDownloadQueueDelegate {
    N_CLASS(NUpdater, NObject, MDownloadQueueDelegate)
public:
    NUpdater();
    ~NUpdater() override;

    // The class factory's instance, retained.
    static void sharedInstance(NSmartPtr<NUpdater>& out);

    // Configuration.
    void setAppcastURL(NString* address);
    void setManualUpdateURLs(NString* page, NString* alternativePage);
    void setApplicationInfo(NString* bundleIdentifier, NString* version, int32_t build);
    void setSystemInfo(NString* system);
    void setUID(NString* uid);
    void setKeyParameter(NString* key);
    void setDarkMode(bool dark);
    void addQueryParameters(NDictionary* parameters);
    // Seconds between checks; at least 30.
    void setCheckInterval(double seconds);
    // Seconds from switching automatic checks on to the first check.
    void setFirstCheckDelay(double seconds) { m_firstCheckDelay = seconds; }
    void setAutoCheck(bool autoCheck);
    void setSimpleMode(bool simple) { m_simpleMode = simple; }
    void setAutomaticUpdate(bool automatic) { m_automaticUpdate = automatic; }
    void setDelayUpdates(bool delay);
    void setManualUpdateAllowed(bool allowed);

    // Actions, from the windows and the timers.
    void checkForUpdates(bool silent);
    void cancelAll();
    void startDownload();
    void skipVersion();
    void updateManually(bool alternative);
    void apply();

    // Called with the verification result of an update to install.
    NSelectorList<void(NObject*)> applyList;

    // On the exchange thread of the download's connection.
    void downloadProgress(NDownloadQueue* queue, NDownloadQueueItem* item) override;
    void downloadFinished(NDownloadQueue* queue, NDownloadQueueItem* item) override;
    void downloadFailed(NDownloadQueue* queue, NDownloadQueueItem* item, int32_t code) override;

    // Reads a feed: the first "channel" under the root that has an "item";
    // of that channel's first item, every child element with text under its
    // name, and the "enclosure" element's attributes under "enclosure". 0, or
    // kNUpdaterErrorFeedNotXML or kNUpdaterErrorNoItem.
    static int32_t readAppcastItem(NData* body, NSmartPtr<NMutableDictionary>& out);
    // The release an item describes: 0, or kNUpdaterErrorIncompleteEnclosure
    // when the enclosure lacks "sparkle:version" or
    // "sparkle:shortVersionString". The address and length are read but not
    // judged here.
    static int32_t readRelease(NDictionary* item, NUpdaterRelease& out);
    // The name under which the archive at `address` is stored: the last
    // component of the address's path, or a fixed name when that one is
    // empty, "." or "..".
    static void archiveFileName(NString* address, NSmartPtr<NString>& out);

    int32_t state() const { return m_state; }
    bool autoCheck() const { return m_autoCheck; }
    double checkInterval() const { return m_checkInterval; }
    double firstCheckDelay() const { return m_firstCheckDelay; }
    bool simpleMode() const { return m_simpleMode; }
    int32_t fetchedBuild() const { return m_fetchedBuild; }
    int32_t currentBuild() const { return m_currentBuild; }
    NString* appcastURL() const { return m_appcastURL.get(); }
    NString* manualUpdateURL() const { return m_manualUpdateURL.get(); }
    NString* updateURL() const { return m_updateURL.get(); }
    NString* updateFilePath() const { return m_updateFilePath.get(); }
    NString* releaseNotes() const { return m_releaseNotes.get(); }
    NMutableDictionary* queryParameters() const { return m_queryParameters.get(); }
    // The address the next check would ask, with a fresh query.
    void checkAddress(NSmartPtr<NString>& out);
    bool hasPendingTimer() const { return m_timerPending; }

    // For tests: the timers' arming (the scheduler gets the call and its
    // delay and runs it when the test wants), the wall clock (seconds since
    // 2001) and the monotonic clock (seconds), the user interface, and the
    // folder downloads are written to.
    using TimerScheduler = std::function<void(NSmartPtr<NSelector> call, double seconds)>;
    void setTimerSchedulerForTesting(TimerScheduler scheduler) { m_timerScheduler = std::move(scheduler); }
    using Clock = std::function<double()>;
    void setWallClockForTesting(Clock clock) { m_wallClock = std::move(clock); }
    void setMonotonicClockForTesting(Clock clock) { m_monotonicClock = std::move(clock); }
    void setUserInterfaceForTesting(NUpdaterUIController* ui);
    // The window over which a feed or release-notes exchange must make
    // progress, in seconds, and what runs the check at each window's end
    // (the call and the window; null restores the main loop's delayed
    // call). The windows are measured on the monotonic clock.
    void setExchangeWindowForTesting(double seconds) { m_exchangeWindow = seconds; }
    void setExchangeSchedulerForTesting(TimerScheduler scheduler) { m_exchangeScheduler = std::move(scheduler); }
    // The body bytes the feed's exchange under way has stored so far, as its
    // progress check counts them (0 without one).
    int64_t feedProgressForTesting() const;
    void setTemporaryDirectoryForTesting(NString* path);

private:
    void scheduleFirstCheck();
    void scheduleNextCheck();
    void armTimer(double seconds, bool first);
    void stopTimer();
    void firstCheckTimerFired(NTimer* timer);
    void checkTimerFired(NTimer* timer);
    void timerDue(uint64_t generation, bool first);
    void fireFirstCheck();
    void fireCheck();
    void refreshQuery();

    void onProgress(NSmartPtr<NDownloadQueueItem> item, int64_t received, int64_t expected);
    void onFinished(NSmartPtr<NDownloadQueueItem> item);
    void onFailed(NSmartPtr<NDownloadQueueItem> item, int32_t code);
    void appcastFetched(NDictionary* item);
    void appcastFetchFailed(int32_t code);
    void reportError(int32_t code);
    void releaseNotesFetched(NData* body);
    void updateDownloaded(NData* body);
    // Queues a download into memory; `limited` ends it once it stops
    // making progress.
    void queueDownload(NString* address, int64_t mostBytes, bool limited, NSmartPtr<NDownloadQueueItem>& out);
    // Checks the exchange's progress `seconds` from now.
    void scheduleExchangeCheck(NUpdaterDownload* download, double seconds);
    // The body's bytes so far as the main thread hears of them, and when.
    void noteExchangeBytes(NUpdaterDownload* download);
    void exchangeCheckDue(NSmartPtr<NDownloadQueueItem> item, uint64_t ticket);
    void dropUpdate();
    void stateMismatch();
    void versionText(NString* shortVersion, int32_t build, NSmartPtr<NString>& out);
    double wallNow();
    double monotonicNow();

    double m_firstCheckDelay = 30.0;
    double m_checkInterval = 86400.0;
    NSmartPtr<NTimer> m_checkTimer;
    bool m_autoCheck = false;
    bool m_silent = false;
    bool m_checkStarted = false;
    int32_t m_state = kNUpdaterStateIdle;
    NSmartPtr<NDownloadQueue> m_downloadQueue;
    NSmartPtr<NDownloadQueueItem> m_appcastItem;
    int32_t m_fetchedBuild = 0;
    NSmartPtr<NDownloadQueueItem> m_releaseNotesItem;
    NSmartPtr<NString> m_releaseNotesURL;
    NSmartPtr<NString> m_releaseNotes;
    NSmartPtr<NDownloadQueueItem> m_updateItem;
    NSmartPtr<NString> m_updateURL;
    int32_t m_updateLength = 0;
    NSmartPtr<NString> m_updateFilePath;
    NSmartPtr<NObject> m_verificationResult;
    bool m_automaticUpdate = false;
    bool m_simpleMode = false;
    bool m_delayUpdates = false;
    bool m_manualUpdateAllowed = false;
    double m_lastProgressTime = 0;
    NSmartPtr<NUpdaterUIController> m_ui;
    NSmartPtr<NString> m_appcastURL;
    NSmartPtr<NString> m_manualUpdateURL;
    NSmartPtr<NString> m_alternativeUpdateURL;
    int32_t m_currentBuild = 1;
    NSmartPtr<NString> m_currentVersion;
    NSmartPtr<NString> m_uidOverride;
    NSmartPtr<NMutableDictionary> m_queryParameters;
    NSmartPtr<NObject> m_verificationRequirement;

    // Raised whenever the check timer is let go: a firing of an earlier arming
    // does nothing.
    uint64_t m_timerGeneration = 0;
    bool m_timerPending = false;
    // Set on an exchange thread when a progress report is on its way to the
    // main thread: one at a time is enough.
    std::atomic<bool> m_progressQueued { false };
    double m_exchangeWindow = kNUpdaterExchangeWindowSeconds;
    TimerScheduler m_exchangeScheduler;
    TimerScheduler m_timerScheduler;
    Clock m_wallClock;
    Clock m_monotonicClock;
    NSmartPtr<NString> m_temporaryDirectory;
};
