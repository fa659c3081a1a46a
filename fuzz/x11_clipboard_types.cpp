// fuzz-link: zu_desktops
// Reads arbitrary bytes as another X program's clipboard data: as a
// "text/uri-list" (the file URLs kept are file URLs, one line each, and
// written out and read again they are the same), and as text or HTML in
// the form the first byte picks, converted to the form the second picks
// (UTF-8 text converted to UTF-16 and back is the same text).

#include <strings.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/x11/X11ClipboardTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    using vmac::X11ClipboardTypes;
    using vmac::X11TextForm;
    std::string bytes(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> urls = X11ClipboardTypes::fileURLsOfURIList(bytes);
    for (const std::string& url : urls) {
        fuzzCheck(url.size() > 5 && strncasecmp(url.c_str(), "file:", 5) == 0);
        fuzzCheck(url.find('\n') == std::string::npos);
        fuzzCheck(url.back() != '\r' && url.back() != ' ');
    }
    fuzzCheck(X11ClipboardTypes::fileURLsOfURIList(X11ClipboardTypes::uriListOfFileURLs(urls)) == urls);

    if (size < 2)
        return 0;
    constexpr int kForms = int(X11TextForm::HTML) + 1;
    auto from = X11TextForm(data[0] % kForms);
    auto to = X11TextForm(data[1] % kForms);
    std::string in = bytes.substr(2);
    std::string out;
    if (!X11ClipboardTypes::convert(from, to, in, out)) {
        fuzzCheck(out.empty());
        return 0;
    }
    if (from == X11TextForm::UTF8 && (to == X11TextForm::UTF16LE || to == X11TextForm::UTF16BE)) {
        fuzzCheck(out.size() % 2 == 0);
        std::string back;
        fuzzCheck(X11ClipboardTypes::convert(to, X11TextForm::UTF8, out, back));
        fuzzCheck(back == in);
    }
    return 0;
}
