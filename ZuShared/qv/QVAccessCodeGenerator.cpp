#include "ZuShared/qv/QVAccessCodeGenerator.h"

#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NRandomStream.h"
#include "ZuShared/text/NString.h"

#define kModule "QVAccessCodeGenerator"

QVAccessCodeGenerator::QVAccessCodeGenerator() = default;

QVAccessCodeGenerator::~QVAccessCodeGenerator() = default;

NResult QVAccessCodeGenerator::generate(int32_t count, NSmartPtr<NString>& out)
{
    out = nullptr;
    NMutexLocker locker(m_mutex);
    if (!m_random) {
        NRandomStream::newInstance(m_random);
        if (!m_random) {
            NLog(kModule, this, 1, "no random stream: no access code");
            return NResult { kNResultNotFound };
        }
    }
    return generateAccessCode(m_random, count, out);
}
