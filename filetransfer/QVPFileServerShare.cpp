#include "filetransfer/QVPFileServerShare.h"

#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

#define kModule "QVPFileServerShare"

void QVPFileServerShare::create(NString* displayName, NString* path, int32_t flags, NString* owner,
    NSmartPtr<QVPFileServerShare>& out)
{
    out = nullptr;
    if (!path)
        return;
    NSmartPtr<QVPFileServerShare> share(new QVPFileServerShare());
    share->m_displayName = displayName;
    share->m_path = path;
    NSmartPtr<NMutableString> normalized;
    path->standardizedPath(normalized);
    share->m_normalizedPath = normalized.get();
    share->m_flags = flags;
    share->m_ownerAccountName = owner;
    out = share;
}

QVPFileServerShare::~QVPFileServerShare() = default;
