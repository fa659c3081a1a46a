// Clipboard conversions from the command line:
//   clipboard-dib IMAGE --out FILE: the device-independent bitmap the
//     clipboard makes of a PNG, TIFF or JPEG file (40-byte header, BGRA rows
//     bottom-up); prints "WIDTHxHEIGHT".
//   clipboard-scrap FILE: the clipboard read from scrap data, one line per
//     type ("TYPE LENGTH|promised [CLASS=TAG ...]"), then "file PATH" lines
//     and "drag-image WIDTHxHEIGHT" when it had one.
//   clipboard-plain FILE --html|--rtf|--html-format: the plain text of an
//     HTML or RTF document, or the HTML document kept of HTML-format
//     clipboard data, on standard output.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "filetransfer/QVClipboard.h"
#include "platform/text/RichText.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

bool clipboardReadFile(const char* command, const std::string& path, NSmartPtr<NData>& out)
{
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> bytes;
    bool read = in >= 0 && NToolBytes::readAll(in, bytes);
    if (in >= 0)
        close(in);
    if (!read) {
        std::fprintf(stderr, "ntool %s: cannot read %s\n", command, path.c_str());
        return false;
    }
    NData::withBytes(bytes.data(), bytes.size(), out);
    return true;
}

bool clipboardWriteFile(const std::string& path, NData* data)
{
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = out >= 0 && NToolBytes::writeAll(out, data->bytes(), size_t(data->length()));
    if (out >= 0 && close(out) != 0)
        written = false;
    return written;
}

// The clipboard type an image file is offered under, by its first bytes.
NString* clipboardImageType(NData* data)
{
    const uint8_t* bytes = data->bytes();
    if (data->length() >= 4 && std::memcmp(bytes, "\x89PNG", 4) == 0)
        return kQVClipboardTypePNG;
    if (data->length() >= 4 && (std::memcmp(bytes, "II*\0", 4) == 0 || std::memcmp(bytes, "MM\0*", 4) == 0))
        return kQVClipboardTypeTIFF;
    return kQVClipboardTypeJPEG;
}

int clipboardDibCommand(int argc, char** argv)
{
    if (argc != 4 || std::strcmp(argv[2], "--out") != 0) {
        std::fprintf(stderr, "usage: ntool %s IMAGE --out FILE\n", argv[0]);
        return 2;
    }
    NSmartPtr<NData> image;
    if (!clipboardReadFile(argv[0], argv[1], image))
        return 1;
    QVClipboard clipboard;
    clipboard.setDataForType(clipboardImageType(image), image);
    NSmartPtr<NData> dib;
    clipboard.dib(dib);
    if (!dib) {
        std::fprintf(stderr, "ntool %s: %s does not decode\n", argv[0], argv[1]);
        return 1;
    }
    if (!clipboardWriteFile(argv[3], dib)) {
        std::fprintf(stderr, "ntool %s: cannot write %s\n", argv[0], argv[3]);
        return 1;
    }
    const uint8_t* header = dib->bytes();
    auto field = [&](int at) { return int(header[at] | header[at + 1] << 8 | header[at + 2] << 16 | header[at + 3] << 24); };
    std::printf("%dx%d\n", field(4), field(8));
    return 0;
}

int clipboardScrapCommand(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ntool %s FILE\n", argv[0]);
        return 2;
    }
    NSmartPtr<NData> scrap;
    if (!clipboardReadFile(argv[0], argv[1], scrap))
        return 1;
    QVClipboard clipboard;
    (void)clipboard.setScrapData(scrap);
    NSmartPtr<NArray> types;
    clipboard.types(types);
    for (uint64_t i = 0; i < types->count(); ++i) {
        NString* type = NCast<NString>(types->objectAtIndexNoRetain(i));
        NSmartPtr<NData> data;
        clipboard.dataForType(type, data);
        std::string line = type->encodedBytes() + " " + (data ? std::to_string(data->length()) : "promised");
        NSmartPtr<NArray> tags;
        clipboard.tagsForType(type, tags);
        for (uint64_t j = 0; tags && j < tags->count(); ++j) {
            NSmartPtr<NString> tagClass;
            NSmartPtr<NString> tag;
            if (QVClipboard::tagParts(tags->objectAtIndexNoRetain(j), tagClass, tag))
                line += " " + tagClass->encodedBytes() + "=" + tag->encodedBytes();
        }
        std::printf("%s\n", line.c_str());
    }
    NSmartPtr<NArray> paths;
    clipboard.filePaths(paths);
    for (uint64_t i = 0; i < paths->count(); ++i)
        std::printf("file %s\n", NCast<NString>(paths->objectAtIndexNoRetain(i))->encodedBytes().c_str());
    NSmartPtr<NBitmap> dragImage;
    clipboard.dragImage(dragImage);
    if (dragImage)
        std::printf("drag-image %lldx%lld\n", (long long)dragImage->size().width, (long long)dragImage->size().height);
    return 0;
}

int clipboardPlainCommand(int argc, char** argv)
{
    std::string kind = argc == 3 ? argv[2] : "";
    if (kind != "--html" && kind != "--rtf" && kind != "--html-format") {
        std::fprintf(stderr, "usage: ntool %s FILE --html|--rtf|--html-format\n", argv[0]);
        return 2;
    }
    NSmartPtr<NData> document;
    if (!clipboardReadFile(argv[0], argv[1], document))
        return 1;
    if (kind == "--html-format") {
        QVClipboard clipboard;
        if (clipboard.setHTMLFragment(document).failed()) {
            std::fprintf(stderr, "ntool %s: not HTML-format data\n", argv[0]);
            return 1;
        }
        NSmartPtr<NData> html;
        clipboard.html(html);
        return NToolBytes::writeAll(1, html->bytes(), size_t(html->length())) ? 0 : 1;
    }
    NSmartPtr<NString> text;
    if (kind == "--html")
        vmac::RichText::plainTextFromHTML(document, text);
    else
        vmac::RichText::plainTextFromRTF(document, text);
    if (!text) {
        std::fprintf(stderr, "ntool %s: the document cannot be read\n", argv[0]);
        return 1;
    }
    std::string bytes = text->encodedBytes() + "\n";
    return NToolBytes::writeAll(1, bytes.data(), bytes.size()) ? 0 : 1;
}

NToolCommandRegistration gClipboardDib { "clipboard-dib",
    "the clipboard's device-independent bitmap of a PNG, TIFF or JPEG file (--out)", clipboardDibCommand };
NToolCommandRegistration gClipboardScrap { "clipboard-scrap", "list the clipboard read from scrap data",
    clipboardScrapCommand };
NToolCommandRegistration gClipboardPlain { "clipboard-plain",
    "plain text of HTML or RTF, or the document of HTML-format data (--html, --rtf, --html-format)",
    clipboardPlainCommand };

} // namespace
