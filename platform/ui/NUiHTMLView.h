#pragma once

#include <string>
#include <vector>

#include "ZuShared/text/NString.h"
#include "platform/ui/NUiControl.h"

// Shows an HTML document (release notes) as its text: tags, comments,
// scripts and styles removed, entities decoded, block ends as line breaks.
// The document's links can be followed; a followed link is opened through
// the application (http, https and mailto only: a document from the network
// must not make the desktop open local files or run anything).
class NUiHTMLView : public NUiControl {
    N_CLASS(NUiHTMLView, NUiControl)
public:
    static void create(NString* identifier, NSmartPtr<NUiHTMLView>& out);
    ~NUiHTMLView() override;

    void setHTML(NString* html);
    // The text without tags.
    void text(NSmartPtr<NString>& out) { out = m_text; }
    uint64_t linkCount() const { return m_links.size(); }
    void link(uint64_t index, NSmartPtr<NString>& out);
    // The user follows a link: false when there is none at `index`, the view
    // takes no input, or the address is not one that may be opened. A link
    // handed on is followed, whether the desktop opens it or, having
    // nothing to open it with, the person is told to open it.
    bool followLink(uint64_t index);

    // The text and the link list of an HTML document, for tests and tools.
    static void render(const std::string& html, std::string& text, std::vector<std::string>& links);

    // Adds "text" and "links".
    void snapshot(NMutableDictionary* out) override;

private:
    explicit NUiHTMLView(NString* identifier);

    NSmartPtr<NString> m_text;
    std::vector<NSmartPtr<NString>> m_links;
};
