#include "agent/QVATask.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "QVATask"

QVATask::~QVATask() = default;

bool QVATask::wantsSessionAgent(NDictionary*)
{
    return false;
}

void QVATask::setToken(NString* token)
{
    NMutexLocker lock(m_mutex);
    m_token = token;
}

void QVATask::token(NSmartPtr<NString>& out)
{
    NMutexLocker lock(m_mutex);
    out = m_token;
}

QVATaskKillProcess::~QVATaskKillProcess() = default;

void QVATaskKillProcess::tag(NSmartPtr<NString>& out)
{
    out = NSTR("killProcess");
}

void QVATaskKillProcess::run(NDictionary* params, double)
{
    NSmartPtr<NArray> pids;
    NSmartPtr<NString> type;
    if (params) {
        params->getArray(NSTR("pids"), pids);
        params->getString(NSTR("type"), type);
    }
    int32_t status = kNResultFail;
    NSmartPtr<NMutableArray> errors;
    NMutableArray::create(errors);
    for (uint64_t i = 0; pids && i < pids->count(); ++i) {
        NNumber* number = NCast<NNumber>(pids->objectAtIndexNoRetain(i));
        if (!number)
            continue;
        int64_t pid = number->int64Value();
        int32_t result = kNResultInvalidArguments;
        // Zero and negative ids name process groups or every process the
        // agent may signal; ids beyond 32 bits name nothing.
        if (number->isInteger() && pid > 0 && pid <= INT32_MAX)
            result = killProcess(int32_t(pid), type);
        else
            NLog(kModule, this, 1, "refusing to end process %N", number);
        if (result >= 0) {
            status = kNResultOK;
            continue;
        }
        NSmartPtr<NMutableDictionary> error;
        NMutableDictionary::create(error);
        error->setObjectForKey(number, NSTR("pid"));
        NSmartPtr<NNumber> code;
        NNumber::withInt(result, code);
        error->setObjectForKey(code, NSTR("status"));
        errors->addObject(error);
    }
    NSmartPtr<NMutableDictionary> report;
    NMutableDictionary::create(report);
    NSmartPtr<NNumber> code;
    NNumber::withInt(status, code);
    report->setObjectForKey(code, NSTR("status"));
    if (errors->count() > 0)
        report->setObjectForKey(errors, NSTR("errors"));
    NSmartPtr<QVATask> self(this);
    resultListeners.invoke(self, NSmartPtr<NDictionary>(report.get()), true);
}
