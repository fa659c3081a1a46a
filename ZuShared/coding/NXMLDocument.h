#pragma once

#include "ZuShared/coding/NXMLElement.h"

// A whole document: it stands for its root element, sharing the root's
// attribute dictionary and child array (the same objects, not copies) and
// taking its name and text. Written as XML, it puts the declaration
// <?xml version="1.0" encoding="..."?> and a line feed in front of the
// root element.
class NXMLDocument : public NXMLElement {
    N_CLASS(NXMLDocument, NXMLElement)
public:
    NXMLDocument();
    ~NXMLDocument() override;

    static void withRootElement(NXMLElement* root, NSmartPtr<NXMLDocument>& out);

    void xmlStringWithEncoding(NStringEncoding encoding, NSmartPtr<NString>& out) override;
    void xmlDataWithEncoding(NStringEncoding encoding, NSmartPtr<NData>& out) override;
};
