#pragma once

#include <string>

#include "ZuShared/system/NSystemDirectories.h"

// The user's directories as the XDG conventions place them:
// - home: $HOME when it is an absolute path, else the user database's entry;
// - documents, desktop, downloads: XDG_DOCUMENTS_DIR, XDG_DESKTOP_DIR and
//   XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (the environment's
//   variables of those names when the file does not set them), else
//   ~/Documents, ~/Desktop, ~/Downloads;
// - application support: $XDG_DATA_HOME (~/.local/share);
// - logs: $XDG_STATE_HOME (~/.local/state);
// - caches: $XDG_CACHE_HOME (~/.cache);
// - temporary files: $TMPDIR as it is, else "/tmp";
// - volumes: "/media";
// - resources: <prefix>/share/<program>/ for a program in <prefix>/bin.
// An XDG variable that does not hold an absolute path is ignored, as the
// conventions require. Nothing is cached: every answer reads the
// environment afresh.
class NSystemDirectoriesLinux : public NSystemDirectories {
    N_CLASS(NSystemDirectoriesLinux, NSystemDirectories)
public:
    ~NSystemDirectoriesLinux() override;

    void executablePath(NSmartPtr<NString>& out) override;
    void documentsFolder(NSmartPtr<NString>& out) override;
    void resourcesFolder(NSmartPtr<NString>& out) override;
    void applicationSupportDirectory(NString* folderName, bool create, NSmartPtr<NString>& out) override;
    void logsDirectory(NSmartPtr<NString>& out) override;
    void cachesDirectory(NSmartPtr<NString>& out) override;
    void temporaryDirectory(NSmartPtr<NString>& out) override;
    void volumesDirectory(NSmartPtr<NString>& out) override;
    void homeDirectory(NSmartPtr<NString>& out) override;
    void userHomeDirectory(NSmartPtr<NString>& out) override;
    void desktopDirectory(NSmartPtr<NString>& out) override;
    void downloadsDirectory(NSmartPtr<NString>& out) override;
    void userDocumentsDirectory(NSmartPtr<NString>& out) override;

    // The value `key` gets in the text of a user-dirs.dirs file ("" when the
    // file does not set it, or sets it to neither "$HOME/..." nor an
    // absolute path). The last assignment wins, as when a shell reads it.
    static std::string userDirectoryFromText(const std::string& text, const std::string& key,
        const std::string& home);
};
