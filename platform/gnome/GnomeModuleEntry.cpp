// The calls the program looks up in the GNOME back end's module.

#include "platform/gnome/GnomeDesktop.h"
#include "platform/gnome/GnomeModule.h"

int32_t zu_gnome_desktop_open(const char* address, NSmartPtr<vmac::Desktop>& out, std::string& reason)
{
    out = nullptr;
    NSmartPtr<vmac::GnomeDesktop> desktop;
    NResult opened = vmac::GnomeDesktop::open(address, desktop, reason);
    if (opened.failed())
        return opened.m_code ? opened.m_code : kNResultNotFound;
    out = desktop.get();
    return 0;
}

void zu_gnome_desktop_set_lost_handler(vmac::Desktop* desktop, const std::function<void()>& handler)
{
    if (desktop)
        static_cast<vmac::GnomeDesktop*>(desktop)->setLostHandler(handler);
}

void zu_gnome_desktop_stop(vmac::Desktop* desktop)
{
    if (desktop)
        static_cast<vmac::GnomeDesktop*>(desktop)->stop();
}
