#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NString;

// What the updater shows the person and asks of the desktop: the windows of
// a check, an error, a download and an offered update, the release notes,
// the addresses it opens and the build the person chose to skip. The
// updater (NUpdater) reaches its windows only through this interface; the
// class factory supplies the implementation under this name. Main thread
// only.
class NUpdaterUIController : public NObject {
    N_CLASS(NUpdaterUIController, NObject)
public:
    ~NUpdaterUIController() override;

    // Brings the window shown last to the front.
    virtual void show() = 0;
    virtual void reset() = 0;
    virtual void showError(int32_t code, bool manualUpdatePossible) = 0;
    virtual void showChecking() = 0;
    // `version`: the newest release as "short version (build)".
    virtual void showUpToDate(NString* version) = 0;
    virtual void showDownloading() = 0;
    // Bytes received of bytes expected; an expected count of UINT64_MAX is
    // not known.
    virtual void setProgress(uint64_t received, uint64_t expected) = 0;
    virtual void showReadyToInstall(bool automatic) = 0;
    virtual void showUpdateAvailable(NString* newVersion, NString* currentVersion, bool downloadAvailable) = 0;
    virtual void showUpdateAvailableSimple(NString* newVersion, NString* currentVersion) = 0;
    // An HTML document, or a message in its place.
    virtual void setReleaseNotes(NString* html) = 0;
    virtual void openURL(NString* address) = 0;
    // The build the person does not want to be offered again; it outlives
    // the process. 0 when none was stored.
    virtual void setSkippedVersion(int32_t build) = 0;
    virtual int32_t skippedVersion() = 0;
    virtual void setManualUpdateAllowed(bool allowed) = 0;

protected:
    NUpdaterUIController();
};
