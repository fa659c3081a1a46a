#pragma once

#include <cstdint>

#include "platform/pasteboard/Pasteboard.h"

namespace vmac {

// A desktop's answer to the machine's takeClipboard(changeCount), on the
// desktop's own thread. current() holds while the clear that asked is still
// the general board's latest change (a later change went past it otherwise,
// and that one is the clipboard's). Taken or not, the pasteboard is told when
// this goes, so that news of the desktop's programs counts again from there.
class DesktopClipboardTake {
public:
    explicit DesktopClipboardTake(uint64_t changeCount)
        : m_changeCount(changeCount)
    {
        Pasteboard::current(m_pasteboard);
    }
    ~DesktopClipboardTake()
    {
        if (m_pasteboard)
            m_pasteboard->desktopTookClipboard(m_changeCount);
    }
    DesktopClipboardTake(const DesktopClipboardTake&) = delete;
    DesktopClipboardTake& operator=(const DesktopClipboardTake&) = delete;

    bool current() const
    {
        return m_pasteboard && m_pasteboard->changeCount(kVMacPasteboardClipboard) == m_changeCount;
    }

private:
    NSmartPtr<Pasteboard> m_pasteboard;
    uint64_t m_changeCount;
};

} // namespace vmac
