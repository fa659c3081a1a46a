#pragma once

#include "ZuShared/coding/NXMLNode.h"

// An element of a parsed or built document. It starts with an empty
// attribute dictionary and an empty child array.
class NXMLElement : public NXMLNode {
    N_CLASS(NXMLElement, NXMLNode)
public:
    NXMLElement();
    ~NXMLElement() override;

    static void withName(NString* name, NSmartPtr<NXMLElement>& out);

    // The name, the attributes' description, the text when there is one and
    // the children's description, without separators.
    void description(NSmartPtr<NString>& out) override;
};
