#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NStringEncoding.h"

class NData;
class NMutableArray;
class NMutableDictionary;
class NXMLEmitter;

// One element of an XML document: its name, its character data (all pieces
// in document order, the whitespace between child elements included; null
// when there was none), its attributes (name to value, strings both) and its
// child elements in document order. Nodes are not locked: they are built by
// one parser and read afterwards.
//
// Written as XML, an element is its open tag with the attributes in the
// dictionary's walk order, each as name='value'; the children; the text;
// the close tag. An empty element is written as an open tag followed by its
// close tag. Text escapes "&", "<", ">" and the carriage return; attribute
// values escape those, the apostrophe, tab and line feed (so that text and
// values read back unchanged); names are written as they are. Nothing adds
// indentation or line breaks.
class NXMLNode : public NObject {
    N_CLASS(NXMLNode, NObject)
public:
    NXMLNode();
    ~NXMLNode() override;

    // The XML text in UTF-8 terms (xmlStringWithEncoding with encoding 4).
    virtual void xmlString(NSmartPtr<NString>& out);
    virtual void xmlStringWithEncoding(NStringEncoding encoding, NSmartPtr<NString>& out);
    // That text converted to bytes in the encoding; null when a character
    // cannot be represented in it.
    virtual void xmlDataWithEncoding(NStringEncoding encoding, NSmartPtr<NData>& out);

    void name(NSmartPtr<NString>& out) { out = m_name; }
    void text(NSmartPtr<NString>& out) { out = m_text; }
    void attributes(NSmartPtr<NMutableDictionary>& out);
    void children(NSmartPtr<NMutableArray>& out);
    void setName(NString* name);
    void setText(NString* text);
    void setAttributes(NMutableDictionary* attributes);
    void setChildren(NMutableArray* children);

    // Writes this element and its subtree onto an emitter.
    void emitInto(NXMLEmitter* emitter);
    // Appends a piece of UTF-8 character data to the text (the parser's
    // use); the first piece makes the text.
    void appendText(const uint8_t* bytes, uint64_t length);

protected:
    NSmartPtr<NString> m_name;
    NSmartPtr<NString> m_text;
    NSmartPtr<NMutableDictionary> m_attributes;
    NSmartPtr<NMutableArray> m_children;
};
