#include "ZuShared/system/NDLLPosix.h"

#include <dlfcn.h>

#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NDLLPosix"

NDLLPosix::~NDLLPosix() = default;

void NDLLPosix::create(NSmartPtr<NDLLPosix>& out)
{
    out = NMakeObject<NDLLPosix>();
}

NResult NDLLPosix::open(NString* path)
{
    const char* file = nullptr;
    if (path && path->length()) {
        file = path->fileSystemRepresentation();
        if (!file) {
            NLog(kModule, this, 1, "cannot open a library at a path the file system cannot name");
            m_handle = nullptr;
            return NResult { kNResultFail };
        }
    }
    m_handle = dlopen(file, RTLD_LAZY);
    if (!m_handle) {
        const char* reason = dlerror();
        NLog(kModule, this, 3, "cannot open the library %s: %s", file ? file : "(program)", reason ? reason : "");
        return NResult { kNResultFail };
    }
    return NResult { kNResultOK };
}

void* NDLLPosix::symbol(NString* name)
{
    if (!name)
        return nullptr;
    const char* text = name->utf8String();
    if (!text)
        return nullptr;
    // A null handle is the global scope (RTLD_DEFAULT).
    return dlsym(m_handle ? m_handle : RTLD_DEFAULT, text);
}
