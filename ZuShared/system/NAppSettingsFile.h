#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/system/NAppSettings.h"
#include "ZuShared/thread/MCancellable.h"

class NMutableDictionary;

// The settings store of this platform: a binary property list (a dictionary
// of the stored values) at $XDG_CONFIG_HOME/<id>/<id>.plist, ~/.config when
// the variable is unset or not absolute, where <id> is the application
// identifier. Registered with the class factory as "NAppSettings".
//
// The file is read once, at construction, into an in-memory mirror that
// every read and change uses; values that other processes write later are
// not seen. A missing file is an empty store. A file that cannot be read or
// is no property-list dictionary is moved aside ("<name>.corrupt-<time>")
// with a warning, never overwritten; when even that fails, the store keeps
// working in memory and refuses to write.
//
// synchronize writes the whole mirror atomically: a new file in the same
// folder, owner-only (mode 0600: the file holds the access code and proxy
// password), flushed to disk and renamed over the old one. Changes still
// pending at the class factory's termination are written then (it cancels
// its singletons, even those others still hold), and so are those pending
// when a store is destroyed.
//
// Every operation takes the store's own mutex, so it may be used from any
// thread.
class NAppSettingsFile : public NAppSettings, public NCloudAppSettings, public MCancellable {
    N_CLASS(NAppSettingsFile, NAppSettings, NCloudAppSettings, MCancellable)
public:
    // The store at the default path (see defaultPath).
    NAppSettingsFile();
    // A store at the given file; null keeps it in memory only.
    explicit NAppSettingsFile(NString* path);
    ~NAppSettingsFile() override;

    // The identifier that names the folder and the file: one path component
    // (no "/", not "." or ".."). Set it before the first sharedInstance();
    // without it the program's own name is used. False (and nothing
    // changes) for an identifier that is not one component.
    static bool setApplicationIdentifier(NString* identifier);
    static void applicationIdentifier(NSmartPtr<NString>& out);
    // $XDG_CONFIG_HOME/<id>/<id>.plist; null when neither the variable nor
    // a home folder is known.
    static void defaultPath(NSmartPtr<NString>& out);

    // The file, or null for a store in memory only.
    NString* path() const { return m_path.get(); }
    // Changes made since the last successful write.
    bool hasPendingChanges();

    // NAppSettings
    void objectForKey(NString* key, NSmartPtr<NObject>& out) override;
    // Refuses (with a log line) a value that is no property-list object:
    // it could never be written. Values are stored as deep immutable copies
    // (the value read back from its property-list form), so a caller's later
    // edits, even of nested containers, do not leak in.
    void setObjectForKey(NObject* value, NString* key) override;
    void removeObjectForKey(NString* key) override;
    // 0 when nothing was pending or everything was written; otherwise the
    // failure (the file system's code, -9 without a path, -501 when the
    // store refuses to replace a file it could not read) and the changes
    // stay pending.
    NResult synchronize() override;

    // NCloudAppSettings: no cloud service here. Switching it on answers
    // -114; switching it off answers 0.
    bool isCloudAvailable() override;
    NResult setCloudEnabled(bool enabled) override;

    // MCancellable: writes the pending changes (the store stays usable).
    void cancel() override;

private:
    void load();
    bool moveAsideLocked(const char* why);
    NResult writeLocked();

    NMutexInlineRec m_mutex;
    NSmartPtr<NString> m_path;
    NSmartPtr<NMutableDictionary> m_mirror;
    bool m_dirty = false;
    // Set when a file that could not be read also could not be moved aside.
    bool m_refusesWrites = false;
};
