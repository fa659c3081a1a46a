#include "ZuShared/mac/NSystemAuthMac.h"

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/system/NConsoleLog.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NString.h"
#include "platform/directory/Directory.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiApplication.h"

#define kModule "NSystemAuthMac"

N_REGISTER_CLASS(NSystemAuthMac, NSystemAuth, 1);

namespace {

// What stands in the prompt when the guest's address is not known.
constexpr char kUnknownGuestAddress[] = "(unknown)";

} // namespace

NSystemAuthMac::NSystemAuthMac() = default;

NSystemAuthMac::~NSystemAuthMac() = default;

NResult NSystemAuthMac::authenticate(NString* user, NString* domain, NString* password, bool* outVerified,
    NSmartPtr<NString>& outDomain)
{
    if (!user || !password || !outVerified) {
        NLog(kModule, this, kNLogLevelDebug, "null username or pass, failing");
        return NResult { kNResultFail };
    }
    NLog(kModule, this, kNLogLevelDebug, "authenticating user '%s'.", user->utf8String());
    *outVerified = false;

    NSmartPtr<vmac::Directory> directory;
    vmac::Directory::current(directory);
    NSmartPtr<vmac::DirectoryNode> node;
    NSmartPtr<NError> error;
    if (!directory || directory->openNode(vmac::kDirectoryNodeTypeLocalNodes, node, error).failed()) {
        NLog(kModule, this, kNLogLevelDebug, "ODNodeCreateWithNodeType() error.");
        return NResult { kNResultFail };
    }
    // The directory's errors are neither logged nor passed on: a lookup or
    // check that fails leaves the credentials unverified.
    NSmartPtr<vmac::DirectoryRecord> record;
    if (node->copyRecord(vmac::kDirectoryRecordTypeUsers, user, record, error).ok() && record) {
        NLog(kModule, this, kNLogLevelDebug, "found user record.");
        *outVerified = record->verifyPassword(password, error);
        NLog(kModule, this, kNLogLevelDebug, *outVerified ? "password is correct" : "password is not correct");
    }
    return NResult {};
}

NResult NSystemAuthMac::askConsoleUser(NString* address, bool* outAnswer)
{
    NLog(kModule, this, kNLogLevelDebug, "asking user about control.");
    // Waits for the main thread; there it runs at once.
    NPerformOnMainThread(NSelectorWithTarget::create(this, &NSystemAuthMac::ask, address), true);
    if (outAnswer)
        *outAnswer = m_answer;
    return NResult {};
}

void NSystemAuthMac::ask(NString* address)
{
    NUiApplication* application = NUiApplication::shared();
    application->activateIgnoringOtherApps(true);
    NSmartPtr<NString> informative;
    NString::withCStringFormat(informative,
        "A guest user connecting from address %s would like to share your screen.\n\n"
        "Click Share Screen only if you are sure you know this person.",
        address ? address->utf8String() : kUnknownGuestAddress);
    NSmartPtr<NUiAlert> alert;
    NUiAlert::createClassic(NSTR("Share Screen Request"), NSTR("Share Screen"), NSTR("Cancel"), NSTR(""),
        informative, alert);
    // Nobody at the screen to ask: the guest is refused, not let in.
    alert->setUnattendedAnswer(kNUiAlertAlternateReturn);
    int64_t result = alert->runModal();
    NConsoleLogC("panel result: %d.", int(result));
    m_answer = result == kNUiAlertDefaultReturn;
}
