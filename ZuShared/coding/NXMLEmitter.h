#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/text/NStringEncoding.h"

class NData;
class NDictionary;
class NMutableString;
class NString;

// Builds XML text piece by piece for one encoding. Used by one thread.
class NXMLEmitter : public NObject {
    N_CLASS(NXMLEmitter, NObject)
public:
    explicit NXMLEmitter(NStringEncoding encoding);
    ~NXMLEmitter() override;

    // <?xml version="1.0" encoding="NAME"?> and a line feed; NAME is
    // "utf-16" for the UTF-16 encodings, "utf-32" for the UTF-32 ones,
    // "iso-8859-1" for encoding 1 and "utf-8" for every other.
    void writeDeclaration();
    // "<name", then name='value' for each attribute in walk order (values
    // escaped), then ">" or "/>".
    void openTag(NString* name, NDictionary* attributes, bool selfClosing);
    void closeTag(NString* name);
    // Escapes "&", "<", ">" and the carriage return.
    void writeText(NString* text);
    // As it is.
    void writeString(NString* text);

    NMutableString* text() const { return m_text.get(); }
    NStringEncoding encoding() const { return m_encoding; }
    // The text in the emitter's encoding; null when a character cannot be
    // represented in it.
    void data(NSmartPtr<NData>& out);

    static const char* encodingName(NStringEncoding encoding);

private:
    void appendASCII(const char* text);
    void appendEscaped(NString* text, bool attribute);

    NSmartPtr<NMutableString> m_text;
    NStringEncoding m_encoding;
};
