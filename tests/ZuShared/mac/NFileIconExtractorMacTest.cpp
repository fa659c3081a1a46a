#include "ZuShared/mac/NFileIconExtractorMac.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

// Reads a PNG as an independent reader would: signature, chunk CRCs, the
// header, and the inflated rows. Prints "width height colourType filtered".
constexpr char kPNGReader[] = R"(
import struct, sys, zlib
data = sys.stdin.buffer.read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
at, idat, header = 8, b'', None
while at < len(data):
    length, kind = struct.unpack('>I4s', data[at:at + 8])
    body = data[at + 8:at + 8 + length]
    crc, = struct.unpack('>I', data[at + 8 + length:at + 12 + length])
    assert zlib.crc32(kind + body) == crc
    if kind == b'IHDR': header = struct.unpack('>IIBBBBB', body)
    if kind == b'IDAT': idat += body
    at += 12 + length
raw = zlib.decompress(idat)
print(header[0], header[1], header[3], len(raw) == header[1] * (1 + header[0] * 4))
)";

class NFileIconExtractorMacTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        std::string pattern = testpath::temporaryPattern("zu-icons");
        ASSERT_TRUE(mkdtemp(pattern.data()));
        directory = pattern;
        NFileIconExtractor::create(extractor);
        ASSERT_TRUE(extractor);
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + directory + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        (void)vmac::Machine::resetForTesting();
    }

    NSmartPtr<NString> make(const char* name, bool folder)
    {
        std::string path = directory + "/" + name;
        if (folder) {
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        } else if (FILE* file = std::fopen(path.c_str(), "w")) {
            std::fclose(file);
        }
        NSmartPtr<NString> text;
        NString::withUTF8String(path.c_str(), text);
        return text;
    }

    // Width and height from the PNG header.
    static std::pair<uint32_t, uint32_t> pngSize(NData* png)
    {
        const uint8_t* b = static_cast<const uint8_t*>(png->bytes());
        if (png->length() < 24)
            return { 0, 0 };
        auto word = [&](int at) { return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]; };
        return { word(16), word(20) };
    }

    std::string directory;
    NSmartPtr<NFileIconExtractor> extractor;
};

// Equal kinds share a number; numbers follow first appearance from 0.
TEST_F(NFileIconExtractorMacTest, EqualIconsShareOneNumber)
{
    EXPECT_STREQ(extractor->className(), "NFileIconExtractorMac");
    extractor->setIconSize(32, 32);
    struct Case {
        const char* name;
        bool folder;
        bool known;
        uint32_t index;
    };
    const Case cases[] = {
        { "a.txt", false, false, 0 },
        { "b.txt", false, true, 0 },
        { "Pictures", true, false, 1 },
        { "c.log", false, true, 0 },
        { "photo.png", false, false, 2 },
        { "Music", true, true, 1 },
        { "Tool.app", true, false, 3 },
        { "data.bin", false, false, 4 },
    };
    std::vector<std::string> images;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool known = !c.known;
        uint32_t index = 99;
        NSmartPtr<NData> png;
        extractor->iconIndex(make(c.name, c.folder), &known, &index, png);
        ASSERT_TRUE(png);
        EXPECT_EQ(known, c.known);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(pngSize(png), std::make_pair(32u, 32u));
    }
    EXPECT_EQ(static_cast<NFileIconExtractorMac*>(extractor.get())->iconCount(), 5u);

    // Without an icon the outputs stay as they were and no number is used.
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("workspace.icon", -1, 1);
    bool known = true;
    uint32_t index = 77;
    NSmartPtr<NData> png;
    extractor->iconIndex(make("d.txt", false), &known, &index, png);
    EXPECT_FALSE(png);
    EXPECT_TRUE(known);
    EXPECT_EQ(index, 77u);
    extractor->iconIndex(nullptr, &known, &index, png);
    EXPECT_FALSE(png);
    EXPECT_EQ(static_cast<NFileIconExtractorMac*>(extractor.get())->iconCount(), 5u);
}

// Left at 0 the icon has its own size; a set size gives that many pixels.
// The PNG reads back with an independent reader.
TEST_F(NFileIconExtractorMacTest, IconsHaveTheSetSize)
{
    NSmartPtr<NString> folder = make("Documents", true);
    struct Case {
        double width, height;
        uint32_t pixelsWide, pixelsHigh;
    };
    const Case cases[] = { { 0, 0, 32, 32 }, { 64, 0, 32, 32 }, { 16, 16, 16, 16 }, { 48, 24, 48, 24 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        extractor->setIconSize(c.width, c.height);
        NSmartPtr<NData> png;
        extractor->copyIcon(folder, png);
        ASSERT_TRUE(png);
        EXPECT_EQ(pngSize(png), std::make_pair(c.pixelsWide, c.pixelsHigh));
        if (!NOracle::available(NOracle::kPython))
            ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
        const uint8_t* bytes = static_cast<const uint8_t*>(png->bytes());
        std::string output;
        ASSERT_TRUE(NOracle::run(std::string(NOracle::kPython) + " -c \"$(cat <<'EOF'\n" + kPNGReader + "\nEOF\n)\"",
            std::vector<uint8_t>(bytes, bytes + png->length()), output));
        EXPECT_EQ(output, std::to_string(c.pixelsWide) + " " + std::to_string(c.pixelsHigh) + " 6 True\n");
    }
    // A size that cannot be drawn gives no icon.
    extractor->setIconSize(5000, 5000);
    NSmartPtr<NData> png;
    extractor->copyIconWithContext(nullptr, folder, png);
    EXPECT_FALSE(png);
}

// Threads numbering icons at once still give each distinct image one number.
TEST_F(NFileIconExtractorMacTest, NumbersAreSharedAcrossThreads)
{
    extractor->setIconSize(32, 32);
    NSmartPtr<NString> text = make("a.txt", false);
    NSmartPtr<NString> folder = make("Folder", true);
    std::vector<std::thread> threads;
    std::vector<uint32_t> textIndex(4), folderIndex(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            bool known;
            NSmartPtr<NData> png;
            extractor->iconIndex(i % 2 ? text : folder, &known, &(i % 2 ? textIndex : folderIndex)[i], png);
            extractor->iconIndex(i % 2 ? folder : text, &known, &(i % 2 ? folderIndex : textIndex)[i], png);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(textIndex[i], textIndex[0]);
        EXPECT_EQ(folderIndex[i], folderIndex[0]);
    }
    EXPECT_NE(textIndex[0], folderIndex[0]);
    EXPECT_EQ(static_cast<NFileIconExtractorMac*>(extractor.get())->iconCount(), 2u);
}

} // namespace
