#include "display/QVDisplayManager.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "display/QVDisplayConfig.h"
#include "display/QVDisplayMode.h"

#define kModule "QVDisplayManager"

QVDisplayManager::QVDisplayManager()
{
    NMutableDictionary::create(m_originalModes);
}

QVDisplayManager::~QVDisplayManager() = default;

void QVDisplayManager::newInstance(NSmartPtr<QVDisplayManager>& out)
{
    NClassFactory::newInstanceOf(out);
}

void QVDisplayManager::copyCurrentConfig(NSmartPtr<QVDisplayConfig>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_currentConfig;
}

void QVDisplayManager::restoreOriginalModes()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NMutableArray> displays;
    m_originalModes->allKeys(displays);
    for (uint64_t i = 0; displays && i < displays->count(); ++i) {
        NObject* key = displays->objectAtIndexNoRetain(i);
        auto* displayId = NCast<NNumber>(key);
        NSmartPtr<NNumber> modeId;
        m_originalModes->numberForKey(key, modeId);
        if (!displayId || !modeId || !m_currentConfig)
            continue;
        NSmartPtr<QVDisplayMode> mode;
        m_currentConfig->copyMode(int32_t(displayId->int64Value()), int32_t(modeId->int64Value()), mode);
        if (mode)
            (void)applyMode(int32_t(displayId->int64Value()), mode);
    }
}
