#pragma once

#include "ZuShared/object/NObject.h"

class NDictionary;
class NString;

// Receives the events of an NXMLParser running in delegate mode instead of
// the parser building a tree. Called on the parsing thread, with the
// parser's lock held.
class MXMLParserDelegate : public MObject {
    N_INTERFACE(MXMLParserDelegate, MObject)
public:
    // An element opened, with its attributes (name to value, strings both).
    virtual void elementStarted(NString* name, NDictionary* attributes) = 0;
    virtual void elementEnded(NString* name) = 0;
    // A piece of character data; one run of text may come in several pieces.
    virtual void charactersFound(NString* text) = 0;
    // The parser's error text when the document is malformed.
    virtual void parseFailed(NString* errorText) = 0;
};
