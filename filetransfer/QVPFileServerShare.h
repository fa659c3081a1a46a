#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NArray;
class NString;

// One folder the file server offers, and under which it admits paths.
// Immutable once made.
class QVPFileServerShare : public NObject {
    N_CLASS(QVPFileServerShare, NObject)
public:
    // The normalized path is `path` split into components and joined again
    // with "/" (doubled and trailing separators dropped). `owner` (may be
    // null) names the account that should own what is created through it.
    static void create(NString* displayName, NString* path, int32_t flags, NString* owner,
        NSmartPtr<QVPFileServerShare>& out);
    ~QVPFileServerShare() override;

    NString* displayName() const { return m_displayName.get(); }
    NString* normalizedPath() const { return m_normalizedPath.get(); }
    NString* path() const { return m_path.get(); }
    int32_t flags() const { return m_flags; }
    NString* ownerAccountName() const { return m_ownerAccountName.get(); }

private:
    QVPFileServerShare() = default;

    NSmartPtr<NString> m_displayName;
    NSmartPtr<NString> m_normalizedPath;
    NSmartPtr<NString> m_path;
    int32_t m_flags = 0;
    NSmartPtr<NString> m_ownerAccountName;
};

// What the connection's parameters may carry to name the shares of its file
// server instead of the user's default folders.
class MQVPFileShareProvider : public MObject {
    N_INTERFACE(MQVPFileShareProvider, MObject)
public:
    // An array of QVPFileServerShare, or null.
    virtual void shareList(NSmartPtr<NArray>& out) = 0;
};
