#include "ZuShared/coding/NXMLDocument.h"

#include "ZuShared/coding/NXMLEmitter.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NMutableString.h"

NXMLDocument::NXMLDocument() = default;

NXMLDocument::~NXMLDocument() = default;

void NXMLDocument::withRootElement(NXMLElement* root, NSmartPtr<NXMLDocument>& out)
{
    NSmartPtr<NXMLDocument> document = NMakeObject<NXMLDocument>();
    NSmartPtr<NString> string;
    root->name(string);
    document->setName(string);
    root->text(string);
    document->setText(string);
    NSmartPtr<NMutableDictionary> attributes;
    root->attributes(attributes);
    document->setAttributes(attributes);
    NSmartPtr<NMutableArray> children;
    root->children(children);
    document->setChildren(children);
    out = document;
}

void NXMLDocument::xmlStringWithEncoding(NStringEncoding encoding, NSmartPtr<NString>& out)
{
    NSmartPtr<NXMLEmitter> emitter = NMakeObject<NXMLEmitter>(encoding);
    emitter->writeDeclaration();
    emitInto(emitter);
    out = emitter->text();
}

void NXMLDocument::xmlDataWithEncoding(NStringEncoding encoding, NSmartPtr<NData>& out)
{
    NSmartPtr<NXMLEmitter> emitter = NMakeObject<NXMLEmitter>(encoding);
    emitter->writeDeclaration();
    emitInto(emitter);
    emitter->data(out);
}
