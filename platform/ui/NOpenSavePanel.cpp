#include "platform/ui/NOpenSavePanel.h"

#include "ZuShared/object/NClassFactory.h"

#define kModule "NOpenSavePanel"

NOpenSavePanel::NOpenSavePanel() = default;

NOpenSavePanel::~NOpenSavePanel() = default;

NOpenPanel::NOpenPanel() = default;

NOpenPanel::~NOpenPanel() = default;

void NOpenPanel::create(NSmartPtr<NOpenPanel>& out)
{
    NClassFactory::newInstanceOf(out);
}

NSavePanel::NSavePanel() = default;

NSavePanel::~NSavePanel() = default;

void NSavePanel::create(NSmartPtr<NSavePanel>& out)
{
    NClassFactory::newInstanceOf(out);
}
