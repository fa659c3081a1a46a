#pragma once

#include "ZuShared/object/NObject.h"

class NString;

// The well-known directories of the user and the process: home, documents,
// desktop, downloads, caches, logs, application support, temporary files,
// mounted volumes, the executable and its resources. Made per request by
// the class factory from the implementation registered under
// "NSystemDirectories"; it holds no state, so any thread may ask.
//
// Every answer is a new string, or null when the system gives nothing. The
// operations the base answers itself give null unless said otherwise.
class NSystemDirectories : public NObject {
    N_CLASS(NSystemDirectories, NObject)
public:
    ~NSystemDirectories() override;

    // A new instance from the class factory; null when nothing is registered.
    static void newInstance(NSmartPtr<NSystemDirectories>& out);

    virtual void executablePath(NSmartPtr<NString>& out);
    // The user's documents directory followed by "/".
    virtual void documentsFolder(NSmartPtr<NString>& out) = 0;
    // The program's resources, followed by "/".
    virtual void resourcesFolder(NSmartPtr<NString>& out) = 0;
    // The user's application-support directory joined with `folderName`;
    // with `create` the directory and any missing parents are made first,
    // and the answer is null when that fails.
    virtual void applicationSupportDirectory(NString* folderName, bool create, NSmartPtr<NString>& out) = 0;
    virtual void logsDirectory(NSmartPtr<NString>& out);
    virtual void cachesDirectory(NSmartPtr<NString>& out);
    virtual void temporaryDirectory(NSmartPtr<NString>& out);
    // Where removable volumes are mounted.
    virtual void volumesDirectory(NSmartPtr<NString>& out);
    virtual void homeDirectory(NSmartPtr<NString>& out) = 0;
    // The home directory of the process's user in the user database; the
    // base answers homeDirectory.
    virtual void userHomeDirectory(NSmartPtr<NString>& out);
    virtual void desktopDirectory(NSmartPtr<NString>& out) = 0;
    virtual void downloadsDirectory(NSmartPtr<NString>& out) = 0;
    // The user's documents directory without a trailing "/"; the base
    // answers homeDirectory.
    virtual void userDocumentsDirectory(NSmartPtr<NString>& out);
};
