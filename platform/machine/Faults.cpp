#include "platform/machine/Faults.h"

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(Faults, Service, 0);

Faults::Faults() = default;

Faults::~Faults() = default;

void Faults::current(NSmartPtr<Faults>& out)
{
    Machine::service(out);
}

NResult Faults::check(const char* point)
{
    NSmartPtr<Faults> faults;
    current(faults);
    if (!faults)
        return NResult {};
    return faults->take(point);
}

NResult Faults::configure(ScenarioSection& section)
{
    NDictionary* values = section.values();
    if (!values)
        return NResult {};
    NSmartPtr<NMutableArray> points;
    values->allKeys(points);
    for (uint64_t i = 0; points && i < points->count(); ++i) {
        NString* point = NCast<NString>(points->objectAtIndexNoRetain(i));
        if (!point)
            return ScenarioSection::refuse(section.name(), "a key is not a string");
        std::string name = point->stdString();
        NResult result = section.readSection(name.c_str(), [&](ScenarioSection& reader) {
            Fact<int64_t> code;
            Fact<int64_t> times;
            NResult read = reader.readInteger("code", INT32_MIN, -1, code);
            if (read.ok())
                read = reader.readInteger("times", -1, INT32_MAX, times);
            if (read.failed())
                return read;
            if (code.source != FactSource::Given)
                return ScenarioSection::refuse(reader.name() + ".code", "a fault needs a negative code");
            failNext(name.c_str(), int32_t(code.value), times.source == FactSource::Given ? int32_t(times.value) : -1);
            return NResult {};
        });
        if (result.failed())
            return result;
    }
    return NResult {};
}

Faults::Armed* Faults::find(const char* point)
{
    for (Armed& armed : m_armed) {
        if (armed.point == point)
            return &armed;
    }
    return nullptr;
}

void Faults::failNext(const char* point, int32_t code, int32_t times)
{
    NMutexLocker locker(m_mutex);
    if (code >= 0)
        code = kNResultFail; // a fault that reports success would be no fault
    if (Armed* armed = find(point)) {
        armed->code = code;
        armed->times = times;
        return;
    }
    m_armed.push_back({ point, code, times, 0 });
}

void Faults::clear(const char* point)
{
    NMutexLocker locker(m_mutex);
    if (Armed* armed = find(point))
        armed->times = 0;
}

NResult Faults::take(const char* point)
{
    NMutexLocker locker(m_mutex);
    Armed* armed = find(point);
    if (!armed || armed->times == 0)
        return NResult {};
    if (armed->times > 0)
        --armed->times;
    ++armed->failures;
    NLog(kModule, this, kNLogLevelDebug, "fault %s injected: %d", point, armed->code);
    return NResult { armed->code };
}

uint64_t Faults::failures(const char* point)
{
    NMutexLocker locker(m_mutex);
    Armed* armed = find(point);
    return armed ? armed->failures : 0;
}

} // namespace vmac
