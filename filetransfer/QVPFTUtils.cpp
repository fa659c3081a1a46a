#include "filetransfer/QVPFTUtils.h"

#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

#define kModule "QVPFTUtils"

bool QVPFTUtils::isValidFileName(NString* name)
{
    if (!name)
        return false;
    NSmartPtr<NMutableString> trimmed;
    name->stringByTrimmingWhitespace(trimmed);
    if (!trimmed || trimmed->length() == 0)
        return false;
    if (NIsEqual(name, NSTR(".")) || NIsEqual(name, NSTR("..")))
        return false;
    return trimmed->rangeOfString(NSTR("/")).location == NNotFound;
}
