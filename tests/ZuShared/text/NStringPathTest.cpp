#include "ZuShared/text/NString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/text/NMutableString.h"
#include "tests/ZuShared/text/TextTestSupport.h"

namespace {

using texttest::text;
using texttest::utf8;

std::vector<std::string> componentsOf(const char* path)
{
    NSmartPtr<NArray> components;
    utf8(path)->pathComponents(components);
    std::vector<std::string> out;
    for (uint64_t i = 0; i < components->count(); ++i)
        out.push_back(text(NCast<NString>(components->objectAtIndexNoRetain(i))));
    return out;
}

TEST(NStringPath, PathComponents)
{
    struct Case {
        const char* path;
        std::vector<std::string> components;
    };
    const Case cases[] = {
        { "/usr//local/", { "/", "usr", "local" } },
        { "", {} },
        { "/", { "/" } },
        { "//", { "/" } },
        { "a/b", { "a", "b" } },
        { "a//b///c", { "a", "b", "c" } },
        { "/a/", { "/", "a" } },
        { "\\", { "\\" } },
        { "a\\b/c", { "a\\b", "c" } },
        { "/dir/日本.txt", { "/", "dir", "日本.txt" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(componentsOf(c.path), c.components) << c.path;
}

// Each row: the path, its last component, the path without it, its
// extension and the path without the extension.
TEST(NStringPath, LastComponentAndExtension)
{
    struct Case {
        const char* path;
        const char* last;
        const char* withoutLast;
        const char* extension;
        const char* withoutExtension;
    };
    const Case cases[] = {
        { "/usr/local", "local", "/usr", "", "/usr/local" },
        { "/usr", "usr", "/", "", "/usr" },
        { "/usr/local/", "local", "/usr", "", "/usr/local" },
        { "//usr//local//", "local", "/usr", "", "/usr/local" },
        { "name", "name", "", "", "name" },
        { "/", "/", "/", "", "/" },
        { "\\", "\\", "\\", "", "\\" },
        { "", "", "", "", "" },
        // A one-character first component is cut like any other.
        { "a/b", "b", "a", "", "a/b" },
        { "ab/c", "c", "ab", "", "ab/c" },
        { "a/b/c", "c", "a/b", "", "a/b/c" },
        { "archive.tar.gz", "archive.tar.gz", "", "gz", "archive.tar" },
        { "/x/archive.tar.gz", "archive.tar.gz", "/x", "gz", "/x/archive.tar" },
        { "name.", "name.", "", "", "name" },
        // A dot in a directory name is no extension of the file.
        { "dir.d/file", "file", "dir.d", "", "dir.d/file" },
        { "a/b.c/", "b.c", "a", "c", "a/b" },
        { ".bashrc", ".bashrc", "", "bashrc", "" },
        { "/dir/日本.txt", "日本.txt", "/dir", "txt", "/dir/日本" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        NSmartPtr<NString> path = utf8(c.path);
        NSmartPtr<NString> result;
        path->lastPathComponent(result);
        EXPECT_EQ(text(result), c.last);
        path->stringByDeletingLastPathComponent(result);
        EXPECT_EQ(text(result), c.withoutLast);
        path->pathExtension(result);
        EXPECT_EQ(text(result), c.extension);
        path->stringByDeletingPathExtension(result);
        EXPECT_EQ(text(result), c.withoutExtension);
    }
}

TEST(NStringPath, Appending)
{
    struct Case {
        const char* path;
        const char* component;
        const char* appended;
        const char* appendedInPlace;
    };
    const Case cases[] = {
        { "", "b", "b", "/b" },
        { "a", "b", "a/b", "a/b" },
        { "a/", "b", "a/b", "a/b" },
        { "/", "b", "/b", "/b" },
        // No cleaning up: a component with its own separator doubles it.
        { "a", "/b", "a//b", "a//b" },
        { "a//", "b", "a//b", "a//b" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " + " + c.component);
        NSmartPtr<NString> result;
        utf8(c.path)->stringByAppendingPathComponent(utf8(c.component), result);
        EXPECT_EQ(text(result), c.appended);
        NSmartPtr<NMutableString> inPlace;
        NMutableString::withString(utf8(c.path), inPlace);
        inPlace->appendPathComponent(utf8(c.component));
        EXPECT_EQ(text(inPlace), c.appendedInPlace);
    }
}

TEST(NStringPath, DeletingInPlace)
{
    struct Case {
        const char* path;
        const char* result;
    };
    const Case cases[] = {
        { "/a", "" },
        { "name", "name" },
        { "/", "/" },
        { "\\", "\\" },
        { "a/b", "a" },
        { "a/b/c", "a/b" },
        { "a/b/", "a/b" },
        { "", "" },
    };
    for (const Case& c : cases) {
        NSmartPtr<NMutableString> path;
        NMutableString::withString(utf8(c.path), path);
        path->deleteLastPathComponent();
        EXPECT_EQ(text(path), c.result) << c.path;
    }
}

TEST(NStringPath, StandardizedPaths)
{
    struct Case {
        const char* path;
        const char* separator;
        const char* result;
    };
    const Case cases[] = {
        { "/a/b", "\\", "\\a\\b" },
        { "a//b/", "/", "a/b" },
        { "/", "/", "/" },
        { "\\", "/", "/" },
        { "", "/", "" },
        { "a/b/c", "::", "a::b::c" },
        { "//x//y//", "/", "/x/y" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        NSmartPtr<NMutableString> result;
        utf8(c.path)->standardizedPathWithSeparator(utf8(c.separator), result);
        EXPECT_EQ(text(result), c.result);
        if (std::string(c.separator) == "/") {
            utf8(c.path)->standardizedPath(result);
            EXPECT_EQ(text(result), c.result);
        }
    }
}

} // namespace
