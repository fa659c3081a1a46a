#pragma once

#include <string>

#include "ZuShared/system/NLocale.h"

// The preferred language from the environment, as the C library's message
// catalogues look for it: the first entry of LANGUAGE (a colon-separated
// list), else LC_ALL, LC_MESSAGES, LANG, the first that is set and not
// empty. The locale name becomes a language tag: the codeset (".UTF-8") and
// modifier ("@euro") go, "_" becomes "-" ("de_DE.UTF-8" gives "de-DE"), and
// the portable locale "C" or "POSIX" (with or without a codeset) gives
// "en", as does an environment that names nothing.
class NLocaleLinux : public NLocale {
    N_CLASS(NLocaleLinux, NLocale)
public:
    ~NLocaleLinux() override;

    void currentLanguage(NSmartPtr<NString>& out) override;

    // The tag for one locale name; "" for an empty or unusable one.
    static std::string languageTagFromLocaleName(const std::string& name);
};
