// fuzz-link: zu_platform
// Renders arbitrary text as the HTML of release notes, the way a feed's
// notes reach the update window, and checks what the view promises: UTF-8
// in gives UTF-8 out, no line starts or ends with white space, no empty
// line at either end, no marker byte leaks into the text, and no more links
// than anchors.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/ui/NUiHTMLView.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    std::string html(reinterpret_cast<const char*>(data), size);
    std::string text;
    std::vector<std::string> links;
    NUiHTMLView::render(html, text, links);

    fuzzCheck(text.find('\x01') == std::string::npos);
    if (!text.empty()) {
        fuzzCheck(text.front() != ' ' && text.front() != '\n');
        fuzzCheck(text.back() != ' ' && text.back() != '\n');
    }
    fuzzCheck(text.find(" \n") == std::string::npos && text.find("\n ") == std::string::npos);
    fuzzCheck(text.find("\n\n\n") == std::string::npos);
    size_t anchors = 0;
    for (size_t i = 0; i + 1 < html.size(); ++i) {
        if (html[i] == '<' && (html[i + 1] == 'a' || html[i + 1] == 'A'))
            ++anchors;
    }
    fuzzCheck(links.size() <= anchors);
    if (fuzzUTF8Text(data, size)) {
        fuzzCheck(fuzzUTF8Text(reinterpret_cast<const uint8_t*>(text.data()), text.size()).get() != nullptr);
        for (const std::string& link : links)
            fuzzCheck(fuzzUTF8Text(reinterpret_cast<const uint8_t*>(link.data()), link.size()).get() != nullptr);
    }
    return 0;
}
