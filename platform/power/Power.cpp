#include "platform/power/Power.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/object/NClassFactory.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac"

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

NResult Power::copyPowerSources(NSmartPtr<NArray>& out)
{
    out = nullptr;
    NResult fault = Faults::check("power.sources");
    if (fault.failed())
        return fault;
    out = m_sources;
    return NResult {};
}

} // namespace vmac
