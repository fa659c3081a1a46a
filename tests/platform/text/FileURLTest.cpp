#include "platform/text/FileURL.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/text/NString.h"

namespace {

std::string fuPath(const std::string& url)
{
    NSmartPtr<NString> text;
    NString::withStdString(url, kNStringEncodingUTF8, text);
    NSmartPtr<NString> path;
    vmac::FileURL::pathFromURL(text, path);
    return path ? path->stdString() : std::string("<null>");
}

std::string fuURL(const std::string& path)
{
    NSmartPtr<NString> text;
    NString::withStdString(path, kNStringEncodingUTF8, text);
    NSmartPtr<NString> url;
    vmac::FileURL::urlFromPath(text, url);
    return url ? url->stdString() : std::string("<null>");
}

TEST(FileURL, PathsOfURLs)
{
    struct Case {
        const char* url;
        const char* path;
    };
    const Case cases[] = {
        { "file:///tmp/a.txt", "/tmp/a.txt" },
        { "FILE://localhost/tmp/a%20b.txt", "/tmp/a b.txt" },
        { "file:///tmp/%C3%A9t%C3%A9/", "/tmp/\xC3\xA9t\xC3\xA9/" },
        { "file:///tmp/x.txt?query#part", "/tmp/x.txt" },
        { "file:///tmp/100%25", "/tmp/100%" },
        { "file://server/tmp/a.txt", "<null>" },
        { "http:///tmp/a.txt", "<null>" },
        { "/tmp/a.txt", "<null>" },
        { "file://", "<null>" },
        { "file:///tmp/%2", "<null>" },
        { "file:///tmp/%zz", "<null>" },
        { "file:///tmp/%00x", "<null>" },
        { "file:///tmp/%FF", "<null>" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(fuPath(c.url), c.path) << c.url;
    NSmartPtr<NString> path;
    vmac::FileURL::pathFromURL(nullptr, path);
    EXPECT_FALSE(path);
}

TEST(FileURL, URLsOfPathsEscapeAndReadBack)
{
    EXPECT_EQ(fuURL("/tmp/a.txt"), "file:///tmp/a.txt");
    EXPECT_EQ(fuURL("/tmp/a b%#?.txt"), "file:///tmp/a%20b%25%23%3F.txt");
    EXPECT_EQ(fuURL("/t\xC3\xA9"), "file:///t%C3%A9");
    EXPECT_EQ(fuURL("relative/x"), "<null>");
    EXPECT_EQ(fuURL(""), "<null>");
    for (const char* path : { "/tmp/a b%#?.txt", "/t\xC3\xA9/\x01x", "/a:b@c;d=e" })
        EXPECT_EQ(fuPath(fuURL(path)), path);
}

} // namespace
