#include "app/NCSVerifier.h"

#include "ZuShared/text/NString.h"

NCSVerifier::NCSVerifier() = default;

NCSVerifier::~NCSVerifier() = default;

void NCSVerifier::verify(NString*, NObject*, NString*, NSmartPtr<NObject>& out)
{
    out = nullptr;
}
