#pragma once

#include <cstdint>

#include "agent/QVATask.h"

class NAppSettings;
class NData;
class NError;
class NHTTPConnection;
class NHTTPRequest;
class NHTTPResponse;
class NMutableData;
class NThread;
class NTimer;

// Downloads the installer of a newer agent over HTTP, saves it in the
// temporary folder and launches it, reporting each step ("seq", "status",
// "state", "log_lines", byte counts) to its result listeners. Where the
// installer comes from by default, where it logs and how it is launched and
// stopped are the platform's: a subclass's. What the installer's run did is
// reported after the restart it causes, from the post-mortem record kept in
// the settings store.
//
// run, cancel, the connection's callbacks (on its thread), the progress
// timer (main thread) and the installer thread all take m_mutex.
class QVATaskUpdateAgent : public QVATask {
    N_CLASS(QVATaskUpdateAgent, QVATask)
public:
    // The most bytes an installer may have; a longer download fails.
    static constexpr int64_t kMaxInstallerLength = int64_t(256) << 20;
    // The file name used when the address names no usable one.
    static constexpr const char* kFallbackInstallerName = "agent-installer";

    QVATaskUpdateAgent();
    ~QVATaskUpdateAgent() override;

    void tag(NSmartPtr<NString>& out) override;
    void run(NDictionary* params, double timeout) override;
    // Silences every later report.
    void cancel() override;

    // Where the installer comes from and where it logs, when the request
    // names neither.
    virtual void defaultInstallerURL(NSmartPtr<NString>& out) = 0;
    virtual void defaultLogPath(NSmartPtr<NString>& out) = 0;
    // Starts the saved installer; runs on the installer thread.
    virtual void launchInstaller(NString* path) = 0;
    virtual void cancelInstaller() = 0;

    // One report to the result listeners; nothing after cancel.
    void report(int32_t status, int32_t state, NDictionary* extra, bool finished);

    // The record of a launched update, read back after the restart.
    void savePostMortem();
    static void postMortemToken(NSmartPtr<NString>& out);
    // {"status": 0, "state": 2} and, when the saved log path names a
    // readable file, "log_lines" {"__external__": its text}.
    static void postMortemResult(NSmartPtr<NDictionary>& out);
    static uint64_t postMortemSeq();
    static void clearPostMortem();

    // The installer file name for an address: its last path component, or
    // the fallback name when that is empty, "." or "..", or holds "/".
    static void installerFileName(NString* url, NSmartPtr<NString>& out);

    // Seconds between progress reports (1 unless a test shortens it).
    void setProgressIntervalForTesting(double seconds) { m_progressInterval = seconds; }
    // The folder the installer is saved in instead of the system's.
    void setTemporaryDirectoryForTesting(NString* path);
    // The post-mortem record goes to this store instead of the shared one
    // (null: the shared one again).
    static void setStoreForTesting(NAppSettings* store);
    // The most bytes an installer may have (kMaxInstallerLength unless a
    // test lowers it, to reach the bound without a quarter of a gigabyte).
    void setMaximumInstallerLengthForTesting(int64_t bytes);
    // The saved installer's path, once saved.
    void installerPath(NSmartPtr<NString>& out);

private:
    void reportLine(int32_t status, int32_t state, NString* line, bool finished, NDictionary* extra = nullptr);
    void fail(int32_t status, NString* line);
    void onResponse(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPResponse> response);
    void onData(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NData> data);
    void onFinished(NSmartPtr<NHTTPConnection> connection);
    void onFailure(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NError> error);
    NSmartPtr<NHTTPRequest> onRedirect(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPRequest> proposed,
        NSmartPtr<NHTTPResponse> response);
    void onProgress(NTimer* timer);
    void stopProgress();
    void installerThreadBody();

    NSmartPtr<NString> m_installerURL;
    NSmartPtr<NString> m_logPath;
    NSmartPtr<NHTTPConnection> m_connection;
    NSmartPtr<NMutableData> m_data;
    int64_t m_expectedLength = -1;
    NSmartPtr<NTimer> m_progressTimer;
    NSmartPtr<NString> m_installerPath;
    NSmartPtr<NThread> m_installerThread;
    bool m_cancelled = false;
    // The download's end was reported: later callbacks change nothing.
    bool m_done = false;
    double m_progressInterval = 1.0;
    int64_t m_maxInstallerLength = kMaxInstallerLength;
    NSmartPtr<NString> m_temporaryDirectory;
};
