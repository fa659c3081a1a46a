#include "platform/power/Power.h"

#include <algorithm>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "platform/machine/Desktop.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac.Power"

namespace vmac {

N_REGISTER_CLASS(Power, Service, 1);

Power::Power() = default;

Power::~Power() = default;

void Power::current(NSmartPtr<Power>& out)
{
    Machine::service(out);
}

NResult Power::configure(ScenarioSection& section)
{
    NSmartPtr<NArray> sources;
    NResult result = section.readArray("sources", sources);
    if (result.failed())
        return result;
    if (!sources) {
        NArray::newEmpty(m_sources);
        return NResult {};
    }
    // Copies, so that no reader can change what the next one sees.
    NSmartPtr<NMutableArray> copies;
    NMutableArray::create(copies);
    for (uint64_t i = 0; i < sources->count(); ++i) {
        NObject* source = sources->objectAtIndexNoRetain(i);
        if (NCast<NNull>(source)) {
            copies->addObject(source);
            continue;
        }
        NSmartPtr<NDictionary> description;
        NDictionary::copyOf(source, description);
        if (!description)
            return ScenarioSection::refuse(section.name() + ".sources", "each source is an object or null");
        copies->addObject(description);
    }
    m_sources = copies.get();
    return NResult {};
}

void Power::activated()
{
    tellDesktop(true);
}

void Power::desktopChanged()
{
    tellDesktop(false);
}

void Power::tellDesktop(bool always)
{
    NMutexLocker telling(m_tellMutex);
    bool awake = isAsserted(kNoDisplaySleepAssertion);
    NSmartPtr<Desktop> desktop;
    Machine::desktop(desktop);
    if (m_toldDesktop && m_toldDesktop.get() != desktop.get() && m_toldAwake)
        m_toldDesktop->keepDisplayAwake(false);
    if (desktop && (always || desktop.get() != m_toldDesktop.get() || awake != m_toldAwake)) {
        NLog(kModule, this, kNLogLevelDebug, "the desktop's display %s", awake ? "is kept awake" : "may sleep");
        desktop->keepDisplayAwake(awake);
    }
    m_toldDesktop = desktop;
    m_toldAwake = awake;
}

NResult Power::copyPowerSources(NSmartPtr<NArray>& out)
{
    out = nullptr;
    NResult fault = Faults::check("power.sources");
    if (fault.failed())
        return fault;
    out = m_sources;
    return NResult {};
}

int32_t Power::declareUserActivity(const std::string& name, int32_t type, uint32_t* id)
{
    if (name.empty() || !id || (type != kPowerUserActiveLocal && type != kPowerUserActiveRemote))
        return kPowerErrorBadArgument;
    NResult fault = Faults::check("power.userActivity");
    if (fault.failed())
        return fault.m_code;
    NMutexLocker locker(m_mutex);
    *id = ++m_lastID;
    if (m_activity.size() < kUserActivityKept) {
        m_activity.push_back({ *id, name, type });
    } else {
        PowerUserActivity& slot = m_activity[m_activityNext];
        slot.id = *id;
        slot.name.assign(name);
        slot.type = type;
        m_activityNext = (m_activityNext + 1) % m_activity.size();
    }
    NLog(kModule, this, kNLogLevelDebug, "user active: %s", name.c_str());
    locker.unlock();
    NSmartPtr<Desktop> desktop;
    Machine::desktop(desktop);
    if (desktop)
        desktop->wakeDisplay();
    return kPowerSuccess;
}

int32_t Power::createAssertion(const std::string& type, uint32_t level, const std::string& name, uint32_t* id)
{
    if (type.empty() || name.empty() || !id || (level != kPowerAssertionLevelOff && level != kPowerAssertionLevelOn))
        return kPowerErrorBadArgument;
    NResult fault = Faults::check("power.assertionCreate");
    if (fault.failed())
        return fault.m_code;
    {
        NMutexLocker locker(m_mutex);
        *id = ++m_lastID;
        m_assertions.push_back({ *id, type, name, level });
        NLog(kModule, this, kNLogLevelDebug, "assertion %u %s (%s) created", *id, type.c_str(), name.c_str());
    }
    if (type == kNoDisplaySleepAssertion)
        tellDesktop(false);
    return kPowerSuccess;
}

int32_t Power::releaseAssertion(uint32_t id)
{
    NResult fault = Faults::check("power.assertionRelease");
    if (fault.failed())
        return fault.m_code;
    bool displaySleep = false;
    {
        NMutexLocker locker(m_mutex);
        auto found = std::find_if(
            m_assertions.begin(), m_assertions.end(), [id](const PowerAssertion& each) { return each.id == id; });
        if (found == m_assertions.end())
            return kPowerErrorNotFound;
        NLog(kModule, this, kNLogLevelDebug, "assertion %u released", id);
        displaySleep = found->type == kNoDisplaySleepAssertion;
        m_assertions.erase(found);
    }
    if (displaySleep)
        tellDesktop(false);
    return kPowerSuccess;
}

std::vector<PowerAssertion> Power::assertions()
{
    NMutexLocker locker(m_mutex);
    return m_assertions;
}

std::vector<PowerUserActivity> Power::userActivity()
{
    NMutexLocker locker(m_mutex);
    std::vector<PowerUserActivity> out(m_activity.begin() + long(m_activityNext), m_activity.end());
    out.insert(out.end(), m_activity.begin(), m_activity.begin() + long(m_activityNext));
    return out;
}

bool Power::isAsserted(const std::string& type)
{
    NMutexLocker locker(m_mutex);
    for (const PowerAssertion& assertion : m_assertions) {
        if (assertion.type == type && assertion.level == kPowerAssertionLevelOn)
            return true;
    }
    return false;
}

} // namespace vmac
