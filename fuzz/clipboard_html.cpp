// fuzz-link: zu_filetransfer
// Reads arbitrary bytes as HTML-format clipboard data, whose header offsets
// come from the other machine. An accepted document is stored as a UTF-8
// byte-order mark and UTF-8 text no longer than the data; a refused one
// leaves the clipboard as it was.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZuShared/collections/NData.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/QVClipboard.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NData> bytes;
    NData::withBytes(data, size, bytes);
    QVClipboard clipboard;
    int32_t code = clipboard.setHTMLFragment(bytes).m_code;
    NSmartPtr<NData> html;
    clipboard.html(html);
    if (code != 0) {
        fuzzCheck(code == -1 && clipboard.isEmpty());
        return 0;
    }
    fuzzCheck(html && html->length() >= 3 && html->length() <= size + 3);
    fuzzCheck(std::memcmp(html->bytes(), "\xEF\xBB\xBF", 3) == 0);
    NSmartPtr<NString> text;
    NString::withBytes(html->bytes() + 3, html->length() - 3, kNStringEncodingUTF8, text);
    fuzzCheck(text != nullptr);
    return 0;
}
