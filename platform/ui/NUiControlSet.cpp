#include "platform/ui/NUiControlSet.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/text/NString.h"
#include "platform/ui/NUiControl.h"
#include "platform/ui/NUiSupport.h"

#define kModule "NUiControlSet"

NUiControlSet::~NUiControlSet()
{
    setWindow(nullptr);
}

void NUiControlSet::add(NUiControl* control)
{
    if (!control)
        return;
    control->setWindow(m_window);
    for (NSmartPtr<NUiControl>& existing : m_controls) {
        if (existing->identifier()->isEqual(control->identifier())) {
            if (existing.get() != control)
                existing->setWindow(nullptr);
            existing = control;
            return;
        }
    }
    m_controls.emplace_back(control);
}

bool NUiControlSet::remove(NString* identifier)
{
    for (auto it = m_controls.begin(); it != m_controls.end(); ++it) {
        if (identifier && (*it)->identifier()->isEqual(identifier)) {
            (*it)->setWindow(nullptr);
            m_controls.erase(it);
            return true;
        }
    }
    return false;
}

void NUiControlSet::find(NString* identifier, NSmartPtr<NUiControl>& out) const
{
    out = nullptr;
    for (const NSmartPtr<NUiControl>& control : m_controls) {
        if (identifier && control->identifier()->isEqual(identifier)) {
            out = control;
            return;
        }
    }
}

void NUiControlSet::setWindow(NUiWindow* window)
{
    m_window = window;
    for (const NSmartPtr<NUiControl>& control : m_controls)
        control->setWindow(window);
}

void NUiControlSet::snapshot(NSmartPtr<NMutableArray>& out) const
{
    NUiSnapshotArray(m_controls, out);
}
