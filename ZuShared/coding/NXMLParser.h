#pragma once

#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class MXMLParserDelegate;
class NData;
class NString;
class NXMLDocument;
class NXMLNode;

// Reads a whole XML text into a tree of NXMLElement nodes under an
// NXMLDocument (the updater's appcast feed), or hands the parser's events to
// a delegate. expat does the tokenising and checks well-formedness (the
// declared encoding is honoured, UTF-8 by default); comments and processing
// instructions are dropped.
//
// Building a tree, elements may nest at most kNXMLMaxDepth deep: a deeper
// document fails like a malformed one.
//
// The lock guards the parser's state. It is released while expat runs, so
// abort() may be called from any thread during a parse; the callbacks take it
// again.
class NXMLParser : public NObject {
    N_CLASS(NXMLParser, NObject)
public:
    // Over `data` (retained; may be null).
    explicit NXMLParser(NData* data);
    // Over the whole file at `path`; a file that cannot be read leaves the
    // data null (and parse() answers -1).
    explicit NXMLParser(NString* path);
    ~NXMLParser() override;

    // 0; -1 for null or empty data (nothing logged) or a malformed document
    // ("Parse error %s at %d" with expat's text and line); -3 when aborted
    // (the tree built so far stays).
    NResult parse();
    // The same, with the events going to the delegate (not retained) instead
    // of a tree; a malformed document reaches the delegate's parseFailed.
    NResult parseWithDelegate(MXMLParserDelegate* delegate);
    // The document, or null before a root element was read.
    void document(NSmartPtr<NXMLDocument>& out);
    void abort();
    NResult lastResult();

    // Expat's callbacks land here.
    void startElement(const char* name, const char** attributes);
    void endElement(const char* name);
    void characterData(const char* text, int length);

private:
    bool stopIfAborted();

    NMutexInlineRec m_mutex;
    bool m_aborted = false;
    bool m_stopped = false;
    bool m_delegateMode = false;
    bool m_tooDeep = false;
    bool m_badName = false;
    MXMLParserDelegate* m_delegate = nullptr;
    NSmartPtr<NXMLDocument> m_document;
    NResult m_result {};
    std::vector<NXMLNode*> m_stack; // the open elements, held by the tree
    NXMLNode* m_current = nullptr;
    NSmartPtr<NData> m_data;
    void* m_expat = nullptr;
};

// How deep elements may nest in a tree built by NXMLParser.
constexpr int kNXMLMaxDepth = 512;
