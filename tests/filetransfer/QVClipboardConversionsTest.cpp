#include "filetransfer/QVClipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NRandom.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

NSmartPtr<NString> cvText(const std::string& utf8)
{
    NSmartPtr<NString> text;
    NString::withStdString(utf8, kNStringEncodingUTF8, text);
    return text;
}

NSmartPtr<NData> cvData(const std::string& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

std::string cvBytes(NData* data)
{
    return data ? data->byteString() : std::string("<null>");
}

std::string cvString(NString* text)
{
    return text ? text->stdString() : std::string("<null>");
}

std::string cvTypeData(QVClipboard* clipboard, const char* type)
{
    NSmartPtr<NData> data;
    clipboard->dataForType(cvText(type), data);
    return cvBytes(data);
}

std::vector<std::string> cvTypes(QVClipboard* clipboard)
{
    NSmartPtr<NArray> types;
    clipboard->types(types);
    std::vector<std::string> out;
    for (uint64_t i = 0; i < types->count(); ++i)
        out.push_back(cvString(NCast<NString>(types->objectAtIndexNoRetain(i))));
    return out;
}

std::string be32(uint32_t value)
{
    return std::string { char(value >> 24), char(value >> 16), char(value >> 8), char(value) };
}

std::string scrapString(const std::string& text)
{
    return be32(uint32_t(text.size())) + text;
}

// One flavour record of scrap data.
std::string scrapFlavor(const std::string& type, const std::vector<std::pair<std::string, std::string>>& tags,
    const std::string& data)
{
    std::string record = scrapString(type) + be32(0) + be32(uint32_t(tags.size()));
    for (const auto& [tagClass, tag] : tags)
        record += scrapString(tagClass) + scrapString(tag);
    return record + scrapString(data);
}

// The picture Python makes: 2 x 2, top row red and green, bottom row blue
// and white, in the given format, hex-encoded.
std::vector<uint8_t> cvPicture(const char* format)
{
    std::string output;
    std::string program = std::string("import io, sys\nfrom PIL import Image\n")
        + "im = Image.new('RGBA', (2, 2))\n"
        + "im.putdata([(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (255, 255, 255, 255)])\n"
        + "f = '" + format + "'\n"
        + "im = im.convert('RGB') if f == 'JPEG' else im\n"
        + "b = io.BytesIO(); im.save(b, f); sys.stdout.write(b.getvalue().hex())\n";
    if (!NOracle::python(program, {}, output))
        return {};
    return NOracle::fromHex(output);
}

// "dyn.qv-" and three numbers of 4 to 8 lower-case hexadecimal digits.
bool isOwnDynamicType(const std::string& type)
{
    const std::string prefix = "dyn.qv-";
    if (type.compare(0, prefix.size(), prefix) != 0)
        return false;
    size_t digits = type.size() - prefix.size();
    return digits >= 12 && digits <= 24
        && type.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

bool cvPillowAvailable()
{
    std::string output;
    return NOracle::available(NOracle::kPython) && NOracle::python("import PIL", {}, output);
}

TEST(QVClipboardConversions, SetTextStoresThreeEncodings)
{
    struct Case {
        const char* what;
        std::string text;
        std::string utf8;
        std::string utf16be;
        std::string utf16le;
    };
    const Case cases[] = {
        { "empty", "", "", "", "" },
        { "ASCII", "Ab", "Ab", std::string("\0A\0b", 4), std::string("A\0b\0", 4) },
        { "beyond the BMP", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80",
            std::string("\x00\xE9\xD8\x3D\xDE\x00", 6), std::string("\xE9\x00\x3D\xD8\x00\xDE", 6) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVClipboard clipboard;
        ASSERT_EQ(clipboard.setText(cvText(c.text)).m_code, 0);
        EXPECT_EQ(cvTypes(&clipboard), (std::vector<std::string> { "public.utf8-plain-text",
                                           "public.utf16-external-plain-text", "public.utf16-plain-text" }));
        // Present types, even for the empty text: not promised ones.
        EXPECT_EQ(cvTypeData(&clipboard, "public.utf8-plain-text"), c.utf8);
        EXPECT_EQ(cvTypeData(&clipboard, "public.utf16-external-plain-text"), c.utf16be);
        EXPECT_EQ(cvTypeData(&clipboard, "public.utf16-plain-text"), c.utf16le);
        NSmartPtr<NString> back;
        clipboard.text(back);
        EXPECT_EQ(cvString(back), c.text);
    }
    QVClipboard promised;
    ASSERT_EQ(promised.setText(nullptr).m_code, 0);
    EXPECT_EQ(cvTypes(&promised).size(), 3u);
    EXPECT_TRUE(promised.hasOnlyPromisedTypes());

    // A lone surrogate cannot be written as UTF-8 or UTF-16.
    const NChar lone[] = { 'a', 0xD800 };
    NSmartPtr<NString> broken;
    NString::withCharacters(lone, 2, broken);
    QVClipboard unencodable;
    ASSERT_EQ(unencodable.setText(broken).m_code, 0);
    EXPECT_EQ(cvTypes(&unencodable).size(), 3u);
    EXPECT_EQ(cvTypeData(&unencodable, "public.utf8-plain-text"), "<null>");
}

TEST(QVClipboardConversions, TextReadsTheFirstTypeHoldingData)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> types; // null data: promised
        std::vector<std::string> bytes;
        const char* text;
    };
    const Case cases[] = {
        { "external with FF FE mark", { { "public.utf16-external-plain-text", "d" } }, { std::string("\xFF\xFE" "A\0", 4) }, "A" },
        { "external big-endian", { { "public.utf16-external-plain-text", "d" } }, { std::string("\0A", 2) }, "A" },
        { "external FE FF stays big-endian", { { "public.utf16-external-plain-text", "d" } },
            { std::string("\0A\0B", 4) }, "AB" },
        { "little-endian", { { "public.utf16-plain-text", "d" } }, { std::string("A\0B\0", 4) }, "AB" },
        { "UTF-8 first", { { "public.utf16-plain-text", "d" }, { "public.utf8-plain-text", "d" } },
            { std::string("A\0", 2), "u8" }, "u8" },
        { "promised UTF-8 skipped", { { "public.utf8-plain-text", nullptr }, { "public.utf16-plain-text", "d" } },
            { "", std::string("Z\0", 2) }, "Z" },
        { "bad UTF-8 decides", { { "public.utf8-plain-text", "d" }, { "public.utf16-plain-text", "d" } },
            { "\xFF", std::string("A\0", 2) }, "<null>" },
        { "no text type", { { "public.png", "d" } }, { "png" }, "<null>" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVClipboard clipboard;
        for (size_t i = 0; i < c.types.size(); ++i)
            clipboard.setDataForType(cvText(c.types[i].first), c.types[i].second ? cvData(c.bytes[i]).get() : nullptr);
        NSmartPtr<NString> text;
        clipboard.text(text);
        EXPECT_EQ(cvString(text), c.text);
    }
}

// HTML-format data: the header's offsets point at the document in the same
// bytes.
std::string htmlFormat(const std::string& document, int64_t shiftStart = 0, int64_t shiftEnd = 0)
{
    const char* layout = "Version:0.9\r\nStartHTML:%010lld\r\nEndHTML:%010lld\r\nStartFragment:%010lld\r\n"
                         "EndFragment:%010lld\r\n";
    char header[256];
    int headerLength = std::snprintf(header, sizeof header, layout, 0LL, 0LL, 0LL, 0LL);
    long long start = headerLength + shiftStart;
    long long end = headerLength + (long long)document.size() + shiftEnd;
    std::snprintf(header, sizeof header, layout, start, end, start + 6, end - 7);
    return header + document;
}

TEST(QVClipboardConversions, HTMLFragmentKeepsTheDocumentWithLineFeeds)
{
    const std::string document = "<html>\r\n<body><!--StartFragment-->caf\xC3\xA9\r\n<!--EndFragment--></body>\r\n</html>";
    QVClipboard clipboard;
    ASSERT_EQ(clipboard.setHTMLFragment(cvData(htmlFormat(document))).m_code, 0);
    NSmartPtr<NData> html;
    clipboard.html(html);
    EXPECT_EQ(cvBytes(html),
        "\xEF\xBB\xBF<html>\n<body><!--StartFragment-->caf\xC3\xA9\n<!--EndFragment--></body>\n</html>");

    // Headers whose numbers say nothing frame an empty document.
    QVClipboard empty;
    ASSERT_EQ(empty.setHTMLFragment(cvData("StartHTML:x EndHTML: StartFragment:")).m_code, 0);
    EXPECT_EQ(cvTypeData(&empty, "public.html"), "\xEF\xBB\xBF");
}

TEST(QVClipboardConversions, HTMLFragmentRefusesBrokenHeaders)
{
    const std::string document = "<html><body>x</body></html>";
    const std::string good = htmlFormat(document);
    struct Case {
        const char* what;
        std::string data;
    };
    const Case cases[] = {
        { "no EndHTML", "Version:0.9\r\nStartHTML:0000000010\r\nStartFragment:0000000001\r\n" + document },
        { "no StartHTML", "EndHTML:5 StartFragment:1" },
        { "no StartFragment after EndHTML", "StartFragment:1 StartHTML:0 EndHTML:4" },
        { "end beyond the data", htmlFormat(document, 0, 1) },
        { "end before start", htmlFormat(document, 5, -25) },
        { "start below zero", "StartHTML:-3\r\nEndHTML:5\r\nStartFragment:0\r\n" },
        { "offset beyond 64 bits", "StartHTML:0\r\nEndHTML:99999999999999999999999\r\nStartFragment:0\r\n" },
        { "offset whose sum would wrap", "StartHTML:9223372036854775807\r\nEndHTML:9223372036854775807\r\nStartFragment:0" },
        { "header not UTF-8", "StartHTML:\xFF" "0\r\nEndHTML:5\r\nStartFragment:0\r\n" },
        { "document not UTF-8", "StartHTML:0000000059\r\nEndHTML:0000000061\r\nStartFragment:0\r\n\xFF\xFE" },
        { "empty", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVClipboard clipboard;
        clipboard.setDataForType(cvText("public.png"), cvData("png"));
        EXPECT_EQ(clipboard.setHTMLFragment(cvData(c.data)).m_code, -1);
        EXPECT_EQ(cvTypes(&clipboard), std::vector<std::string> { "public.png" });
    }
    QVClipboard clipboard;
    EXPECT_EQ(clipboard.setHTMLFragment(nullptr).m_code, -1);
    ASSERT_EQ(clipboard.setHTMLFragment(cvData(good)).m_code, 0);
}

TEST(QVClipboardConversions, BitmapOfTwoByTwoPictureIsBottomUp)
{
    if (!cvPillowAvailable())
        ZU_REAL_SERVER_MISSING("Debian's python3 with python3-pil is not installed");
    for (const char* format : { "PNG", "TIFF" }) {
        SCOPED_TRACE(format);
        std::vector<uint8_t> picture = cvPicture(format);
        ASSERT_FALSE(picture.empty());
        QVClipboard clipboard;
        if (std::string(format) == "PNG")
            (void)clipboard.setPNG(cvData(std::string(picture.begin(), picture.end())));
        else
            (void)clipboard.setTIFF(cvData(std::string(picture.begin(), picture.end())));
        NSmartPtr<NData> dib;
        clipboard.dib(dib);
        ASSERT_TRUE(dib);
        ASSERT_EQ(dib->length(), 56u);
        // Python reads the header with struct and rebuilds the picture from
        // the bottom-up BGRA rows, comparing it with Pillow's own pixels.
        std::string verdict;
        std::string program = std::string("import struct, sys\nfrom PIL import Image\n")
            + "d = sys.stdin.buffer.read()\n"
            + "h = struct.unpack('<IiiHHIIiiII', d[:40])\n"
            + "assert h == (40, 2, 2, 1, 32, 0, 0, 0, 0, 0, 0), h\n"
            + "im = Image.frombytes('RGBA', (2, 2), d[40:], 'raw', 'BGRA', 0, -1)\n"
            + "want = [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (255, 255, 255, 255)]\n"
            + "assert list(im.getdata()) == want, list(im.getdata())\n"
            + "assert d[40:44] == bytes((255, 0, 0, 255)), d[40:44]\n"
            + "print('ok')\n";
        std::vector<uint8_t> bytes(dib->bytes(), dib->bytes() + dib->length());
        ASSERT_TRUE(NOracle::python(program, bytes, verdict)) << verdict;
        EXPECT_EQ(verdict, "ok\n");
        EXPECT_EQ(cvBytes(dib), cvTypeData(&clipboard, "com.microsoft.dib"));
    }
}

TEST(QVClipboardConversions, BitmapPrefersPNGAndIsMadeOnce)
{
    if (!cvPillowAvailable())
        ZU_REAL_SERVER_MISSING("Debian's python3 with python3-pil is not installed");
    std::vector<uint8_t> png = cvPicture("PNG");
    std::vector<uint8_t> jpeg = cvPicture("JPEG");
    ASSERT_FALSE(png.empty());
    ASSERT_FALSE(jpeg.empty());
    QVClipboard clipboard;
    (void)clipboard.setJPEG(cvData(std::string(jpeg.begin(), jpeg.end())));
    (void)clipboard.setPNG(cvData(std::string(png.begin(), png.end())));
    NSmartPtr<NData> first;
    clipboard.dib(first);
    ASSERT_TRUE(first);
    // Exact colours: the lossless PNG was taken, not the JPEG.
    EXPECT_EQ(cvBytes(first).substr(40, 4), std::string("\xFF\x00\x00\xFF", 4));
    // The stored bitmap answers now, whatever the images hold.
    (void)clipboard.setPNG(cvData("no longer a picture"));
    NSmartPtr<NData> second;
    clipboard.dib(second);
    EXPECT_EQ(cvBytes(second), cvBytes(first));

    QVClipboard jpegOnly;
    (void)jpegOnly.setJPEG(cvData(std::string(jpeg.begin(), jpeg.end())));
    NSmartPtr<NData> fromJPEG;
    jpegOnly.dib(fromJPEG);
    ASSERT_TRUE(fromJPEG);
    EXPECT_EQ(fromJPEG->length(), 56u);

    QVClipboard broken;
    (void)broken.setPNG(cvData("\x89PNG not really"));
    NSmartPtr<NData> none;
    broken.dib(none);
    EXPECT_FALSE(none);
    EXPECT_FALSE(broken.hasDIB());
    QVClipboard empty;
    empty.dib(none);
    EXPECT_FALSE(none);
}

TEST(QVClipboardConversions, ScrapOfOnePromisedPNG)
{
    QVClipboard clipboard;
    (void)clipboard.setPNG(nullptr);
    NSmartPtr<NData> scrap;
    clipboard.scrapData(scrap);
    std::string expected = be32(1)
        + scrapFlavor("public.png",
            { { "com.apple.ostype", "PNGf" }, { "com.apple.nspboard-type", "Apple PNG pasteboard type" },
                { "public.filename-extension", "png" }, { "public.mime-type", "image/png" } },
            "");
    EXPECT_EQ(cvBytes(scrap), expected);
    EXPECT_EQ(cvBytes(scrap).substr(0, 18), be32(1) + be32(10) + "public.png");
}

TEST(QVClipboardConversions, ScrapRoundTrip)
{
    QVClipboard clipboard;
    ASSERT_EQ(clipboard.setText(cvText("hello")).m_code, 0);
    NSmartPtr<NMutableDictionary> item;
    clipboard.setDataForType(cvText("com.example.own"), cvData("own bytes"), item);
    NSmartPtr<NMutableArray> tags;
    NMutableArray::create(tags);
    QVClipboard::addTag(cvText("public.filename-extension"), cvText("own"), tags);
    item->setObjectForKey(tags, kQVClipboardItemTags);
    (void)clipboard.setTIFF(nullptr);
    clipboard.setDataForType(cvText("public.rtf"), cvData(""));

    NSmartPtr<NData> scrap;
    clipboard.scrapData(scrap);
    QVClipboard copy;
    ASSERT_EQ(copy.setScrapData(scrap).m_code, 0);
    EXPECT_EQ(cvTypes(&copy), cvTypes(&clipboard));
    EXPECT_EQ(cvTypeData(&copy, "com.example.own"), "own bytes");
    EXPECT_EQ(cvTypeData(&copy, "public.utf16-plain-text"), std::string("h\0e\0l\0l\0o\0", 10));
    NSmartPtr<NArray> copiedTags;
    copy.tagsForType(cvText("com.example.own"), copiedTags);
    ASSERT_TRUE(copiedTags);
    EXPECT_TRUE(copiedTags->isEqual(tags));
    NSmartPtr<NData> again;
    copy.scrapData(again);
    EXPECT_EQ(cvBytes(again), cvBytes(scrap));

    // A dynamic type travels without its name and comes back under a new one.
    QVClipboard dynamic;
    dynamic.setDataForType(cvText("dyn.qv-00010002000003"), cvData("dyn bytes"));
    dynamic.scrapData(scrap);
    EXPECT_EQ(cvBytes(scrap).substr(4, 8), be32(0) + be32(0));
    QVClipboard back;
    ASSERT_EQ(back.setScrapData(scrap).m_code, 0);
    std::vector<std::string> types = cvTypes(&back);
    ASSERT_EQ(types.size(), 1u);
    EXPECT_NE(types[0], "dyn.qv-00010002000003");
    EXPECT_TRUE(isOwnDynamicType(types[0])) << types[0];
    EXPECT_EQ(cvTypeData(&back, types[0].c_str()), "dyn bytes");
}

TEST(QVClipboardConversions, ScrapFileURLsDragImageAndBlocks)
{
    std::string scrap = be32(3) + scrapFlavor("public.file-url", {}, "file:///tmp/a.txt")
        + scrapFlavor("public.file-url", {}, "http://example.net/x") + scrapFlavor("public.file-url", {}, "");
    // A second block follows the first.
    scrap += be32(2) + scrapFlavor("public.file-url", {}, "/tmp/b%20c.txt")
        + scrapFlavor("public.utf8-plain-text", { { "com.apple.ostype", "utf8" } }, "text");
    QVClipboard clipboard;
    clipboard.setDataForType(cvText("public.png"), cvData("old"));
    ASSERT_EQ(clipboard.setScrapData(cvData(scrap)).m_code, 0);
    NSmartPtr<NArray> paths;
    clipboard.filePaths(paths);
    ASSERT_EQ(paths->count(), 2u);
    EXPECT_EQ(cvString(NCast<NString>(paths->objectAtIndexNoRetain(0))), "/tmp/a.txt");
    EXPECT_EQ(cvString(NCast<NString>(paths->objectAtIndexNoRetain(1))), "/tmp/b%20c.txt");
    EXPECT_EQ(cvTypes(&clipboard), std::vector<std::string> { "public.utf8-plain-text" });

    if (cvPillowAvailable()) {
        std::vector<uint8_t> png = cvPicture("PNG");
        std::string pngBytes(png.begin(), png.end());
        QVClipboard dragging;
        ASSERT_EQ(dragging.setScrapData(cvData(be32(1) + scrapFlavor("com.apple.remotedesktop.dragimage-png", {}, pngBytes))).m_code, 0);
        EXPECT_TRUE(dragging.isEmpty());
        NSmartPtr<NBitmap> image;
        dragging.dragImage(image);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->format(), kNBitmapFormatRGBA32);
        EXPECT_EQ(image->size().width, 2);
        NSmartPtr<NData> imageData;
        dragging.dragImageData(imageData);
        EXPECT_EQ(cvBytes(imageData), pngBytes);
        dragging.clear();
        dragging.dragImage(image);
        EXPECT_FALSE(image);
    }
    QVClipboard badDrag;
    ASSERT_EQ(badDrag.setScrapData(cvData(be32(1) + scrapFlavor("com.apple.remotedesktop.dragimage-png", {}, "x"))).m_code, 0);
    NSmartPtr<NBitmap> none;
    badDrag.dragImage(none);
    EXPECT_FALSE(none);
    EXPECT_TRUE(badDrag.isEmpty());
}

// Every cut of valid scrap data keeps the flavours read before the cut and
// nothing else; lengths that claim more than is left end the import.
TEST(QVClipboardConversions, TruncatedScrapKeepsWhatCameBefore)
{
    std::string first = scrapFlavor("public.utf8-plain-text", { { "com.apple.ostype", "utf8" } }, "one");
    std::string second = scrapFlavor("public.rtf", {}, "{\\rtf1 two}");
    std::string scrap = be32(2) + first + second;
    for (size_t cut = 0; cut <= scrap.size(); ++cut) {
        SCOPED_TRACE(cut);
        QVClipboard clipboard;
        ASSERT_EQ(clipboard.setScrapData(cvData(scrap.substr(0, cut))).m_code, 0);
        size_t expected = cut < 4 + first.size() ? 0 : cut < scrap.size() ? 1 : 2;
        EXPECT_EQ(cvTypes(&clipboard).size(), expected);
    }
    struct Case {
        const char* what;
        std::string scrap;
    };
    const Case cases[] = {
        { "huge type length", be32(1) + be32(0xFFFFFFFF) + "x" },
        { "huge tag count", be32(1) + scrapString("t") + be32(0) + be32(0xFFFFFFFF) + scrapString("c") },
        { "huge data length", be32(1) + scrapString("t") + be32(0) + be32(0) + be32(0xFFFFFFF0) + "abc" },
        { "huge flavour count", be32(0xFFFFFFFF) + scrapFlavor("t", {}, "d") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVClipboard clipboard;
        ASSERT_EQ(clipboard.setScrapData(cvData(c.scrap)).m_code, 0);
        EXPECT_LE(cvTypes(&clipboard).size(), 1u);
    }
    QVClipboard clipboard;
    (void)clipboard.setPNG(cvData("p"));
    ASSERT_EQ(clipboard.setScrapData(nullptr).m_code, 0);
    EXPECT_TRUE(clipboard.isEmpty());
}

TEST(QVClipboardConversions, DynamicTypesAreNew)
{
    QVClipboard clipboard;
    NRandom::seed(12345);
    NSmartPtr<NString> first;
    clipboard.makeDynamicType(first);
    EXPECT_TRUE(isOwnDynamicType(cvString(first))) << cvString(first);
    clipboard.setDataForType(first, nullptr);
    // The same random values again: the taken identifier is skipped.
    NRandom::seed(12345);
    NSmartPtr<NString> second;
    clipboard.makeDynamicType(second);
    EXPECT_NE(cvString(second), cvString(first));
    NRandom::seedFromTime();
}

TEST(QVClipboardConversions, IndexAndContentsOfPaths)
{
    filetest::TemporaryDirectory folder;
    ASSERT_TRUE(filetest::writeBytes(folder.join("a.txt"), "alpha"));
    ASSERT_TRUE(filetest::writeBytes(folder.join("b.bin"), std::string("\0\1", 2)));
    ASSERT_EQ(mkdir(folder.join("sub").c_str(), 0755), 0);
    ASSERT_TRUE(filetest::writeBytes(folder.join("sub/c.txt"), "gamma"));

    NSmartPtr<NMutableArray> paths;
    NMutableArray::create(paths);
    paths->addObject(folder.string("a.txt"));
    NSmartPtr<NMutableDictionary> sub;
    NMutableDictionary::withObjectForKey(folder.string("sub"), NSTR("path"), sub);
    sub->setBoolForKey(true, NSTR("is_dir"));
    paths->addObject(sub);
    NSmartPtr<NData> index;
    QVClipboard::indexForPaths(paths, cvText("C:\\Users\\me"), index);
    ASSERT_TRUE(index);
    NSmartPtr<NObject> parsed;
    NPropertyList::withBinaryData(index, parsed);
    NDictionary* dictionary = NCast<NDictionary>(parsed.get());
    ASSERT_TRUE(dictionary);
    NSmartPtr<NString> root;
    dictionary->getString(NSTR("root"), root);
    EXPECT_EQ(cvString(root), "C:/Users/me");
    NSmartPtr<NString> nativeRoot;
    dictionary->getString(NSTR("native_root"), nativeRoot);
    EXPECT_EQ(cvString(nativeRoot), folder.path());
    NSmartPtr<NArray> entries;
    dictionary->getArray(NSTR("paths"), entries);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->count(), 3u); // a.txt, sub, sub/c.txt

    NSmartPtr<NMutableArray> missing;
    NMutableArray::create(missing);
    missing->addObject(folder.string("nothing"));
    QVClipboard::indexForPaths(missing, nullptr, index);
    EXPECT_FALSE(index);

    NSmartPtr<NMutableArray> files;
    NMutableArray::create(files);
    for (const char* name : { "a.txt", "sub", "nothing", "b.bin" })
        files->addObject(folder.string(name));
    NSmartPtr<NData> list;
    QVClipboard::fileContentsList(files, list);
    ASSERT_TRUE(list);
    NPropertyList::withBinaryData(list, parsed);
    NArray* array = NCast<NArray>(parsed.get());
    ASSERT_TRUE(array);
    ASSERT_EQ(array->count(), 2u);
    NDictionary* second = NCast<NDictionary>(array->objectAtIndexNoRetain(1));
    NSmartPtr<NString> name;
    second->getString(NSTR("name"), name);
    EXPECT_EQ(cvString(name), "b.bin");
    NSmartPtr<NData> contents;
    second->getData(NSTR("contents"), contents);
    EXPECT_EQ(cvBytes(contents), std::string("\0\1", 2));
    QVClipboard::fileContentsList(missing, list);
    EXPECT_FALSE(list);
}

} // namespace
