#include "platform/ui/NUiPasteboard.h"

#include "ZuShared/collections/NData.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/pasteboard/Pasteboard.h"

#define kModule "NUiPasteboard"

namespace {

constexpr char kTextFlavor[] = "public.utf8-plain-text";
constexpr uint64_t kTextItem = 1;

} // namespace

NUiPasteboard::NUiPasteboard() = default;

NUiPasteboard::~NUiPasteboard() = default;

vmac::PasteboardClient* NUiPasteboard::client()
{
    NSmartPtr<vmac::Pasteboard> current;
    vmac::Pasteboard::current(current);
    if (!current) {
        m_service = nullptr;
        m_client = nullptr;
        return nullptr;
    }
    if (current.get() == m_service.get() && m_client)
        return m_client.get();
    // A new machine (a scenario loaded): the old board is no one's any more.
    m_service = current;
    m_client = nullptr;
    NResult made = current->createClient(kVMacPasteboardGeneral, m_client);
    if (made.failed())
        NLog(kModule, this, kNLogLevelWarn, "the general pasteboard cannot be opened (%d)", made.m_code);
    return m_client.get();
}

int64_t NUiPasteboard::clearContents()
{
    vmac::PasteboardClient* board = client();
    if (!board)
        return 0;
    NResult cleared = board->clear();
    if (cleared.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "the general pasteboard cannot be cleared (%d)", cleared.m_code);
        return 0;
    }
    return changeCount();
}

bool NUiPasteboard::setString(NString* text)
{
    if (!text)
        return false;
    vmac::PasteboardClient* board = client();
    if (!board)
        return false;
    NSmartPtr<NData> bytes;
    text->dataUsingEncoding(kNStringEncodingUTF8, bytes);
    if (!bytes)
        return false;
    NSmartPtr<NString> flavor;
    NString::withCString(kTextFlavor, flavor);
    NResult put = board->putItemFlavor(kTextItem, flavor, bytes);
    if (put.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "text not put on the general pasteboard (%d)", put.m_code);
        return false;
    }
    return true;
}

void NUiPasteboard::string(NSmartPtr<NString>& out)
{
    out = nullptr;
    vmac::PasteboardClient* board = client();
    if (!board)
        return;
    uint64_t item = 0;
    if (board->itemIdentifier(1, &item).failed())
        return;
    NSmartPtr<NString> flavor;
    NString::withCString(kTextFlavor, flavor);
    NSmartPtr<NData> bytes;
    if (board->copyItemFlavorData(item, flavor, bytes).failed() || !bytes)
        return;
    NString::withData(bytes, kNStringEncodingUTF8, out);
}

int64_t NUiPasteboard::changeCount()
{
    NSmartPtr<vmac::Pasteboard> current;
    vmac::Pasteboard::current(current);
    return current ? int64_t(current->changeCount(kVMacPasteboardGeneral)) : 0;
}
