#include "tools/ntool/NToolPrefs.h"

#include <cstdio>
#include <cstring>

#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/text/NString.h"
#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentPrefs.h"
#include "agent/QVAgentSettings.h"

namespace ntoolprefs {

bool takeStoreOption(int argc, char** argv, const char* command, std::string& store, int& first)
{
    first = 1;
    store.clear();
    if (argc > 1 && std::strcmp(argv[1], "--store") == 0) {
        if (argc < 3 || argv[2][0] == 0) {
            std::fprintf(stderr, "ntool %s: --store needs a file\n", command);
            return false;
        }
        store = argv[2];
        first = 3;
    }
    return true;
}

void storePath(const std::string& given, NSmartPtr<NString>& out)
{
    if (!given.empty()) {
        NString::withFileSystemRepresentation(given.c_str(), out);
        return;
    }
    NSmartPtr<NString> identifier;
    NString::withCString(ZU_APP_IDENTIFIER, identifier);
    NAppSettingsFile::setApplicationIdentifier(identifier);
    NAppSettingsFile::defaultPath(out);
}

void loadSettings(NAppSettings* store, NSmartPtr<QVAgentSettings>& out)
{
    NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
    out = NMakeObject<QVAgentSettings>(defaults.get());
    QVAgentPrefs::load(kQVAgentPrefsVariantQuickConnect, store, out);
}

} // namespace ntoolprefs
