#include "platform/machine/Intervals.h"

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Scenario.h"

namespace vmac {

namespace {

// A day: longer than any interval a test would want, short enough that no
// timer overflows.
constexpr double kLongestInterval = 86400.0;

} // namespace

N_REGISTER_CLASS(Intervals, Service, 0);

Intervals::Intervals() = default;

Intervals::~Intervals() = default;

double Intervals::seconds(const char* name, double fallback)
{
    NSmartPtr<Intervals> intervals;
    Machine::service(intervals);
    if (!intervals)
        return fallback;
    NMutexLocker locker(intervals->m_mutex);
    for (const auto& value : intervals->m_values) {
        if (value.first == name)
            return value.second;
    }
    return fallback;
}

NResult Intervals::configure(ScenarioSection& section)
{
    NDictionary* values = section.values();
    if (!values)
        return NResult {};
    NSmartPtr<NMutableArray> names;
    values->allKeys(names);
    std::vector<std::pair<std::string, double>> read;
    for (uint64_t i = 0; names && i < names->count(); ++i) {
        NString* name = NCast<NString>(names->objectAtIndexNoRetain(i));
        if (!name)
            return ScenarioSection::refuse(section.name(), "a key is not a string");
        std::string text = name->stdString();
        Fact<double> seconds;
        NResult result = section.readNumber(text.c_str(), 0.0, kLongestInterval, seconds);
        if (result.failed())
            return result;
        if (seconds.source != FactSource::Given || seconds.value <= 0)
            return ScenarioSection::refuse(section.name() + "." + text, "an interval needs a positive number");
        read.emplace_back(text, seconds.value);
    }
    NMutexLocker locker(m_mutex);
    m_values = std::move(read);
    return NResult {};
}

} // namespace vmac
