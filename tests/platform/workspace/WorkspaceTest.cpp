#include "platform/workspace/Workspace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/graphics/Image.h"
#include "platform/machine/Faults.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        vmac::Workspace::current(workspace);
        ASSERT_TRUE(workspace);
        std::string pattern = testpath::temporaryPattern("zu-workspace");
        ASSERT_TRUE(mkdtemp(pattern.data()));
        directory = pattern;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + directory + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        (void)vmac::Machine::resetForTesting();
    }

    std::string make(const char* name, bool folder)
    {
        std::string path = directory + "/" + name;
        if (folder) {
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        } else {
            FILE* file = std::fopen(path.c_str(), "w");
            EXPECT_TRUE(file);
            if (file)
                std::fclose(file);
        }
        return path;
    }

    NSmartPtr<vmac::Workspace> workspace;
    std::string directory;
};

TEST_F(WorkspaceTest, KindFollowsTheFile)
{
    struct Case {
        const char* name;
        bool folder;
        vmac::IconKind kind;
    };
    const Case cases[] = {
        { "Documents", true, vmac::IconKind::Folder },
        { "Calculator.app", true, vmac::IconKind::Application },
        { "notes.txt", false, vmac::IconKind::PlainText },
        { "README.MD", false, vmac::IconKind::PlainText },
        { "photo.JPG", false, vmac::IconKind::Picture },
        { "archive.zip", false, vmac::IconKind::Document },
        { "noextension", false, vmac::IconKind::Document },
        { ".txt", false, vmac::IconKind::Document },
        // A file named like an application is still a file.
        { "fake.app", false, vmac::IconKind::Document },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vmac::IconKind kind;
        ASSERT_TRUE(workspace->iconKindForFile(make(c.name, c.folder).c_str(), &kind));
        EXPECT_EQ(kind, c.kind);
    }
    vmac::IconKind kind;
    EXPECT_TRUE(workspace->iconKindForFile((directory + "/missing.png").c_str(), &kind));
    EXPECT_EQ(kind, vmac::IconKind::Picture);
    EXPECT_TRUE(workspace->iconKindForFile((directory + "/Documents/").c_str(), &kind));
    EXPECT_EQ(kind, vmac::IconKind::Folder);
    EXPECT_FALSE(workspace->iconKindForFile("", &kind));
    EXPECT_FALSE(workspace->iconKindForFile(nullptr, &kind));
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("workspace.icon", -1, 1);
    EXPECT_FALSE(workspace->iconKindForFile(directory.c_str(), &kind));
}

// Equal kinds at equal sizes give equal pixels; kinds differ; any size
// from 1 to the largest draws.
TEST_F(WorkspaceTest, IconsAreDeterministicByKind)
{
    const vmac::IconKind kinds[] = { vmac::IconKind::Folder, vmac::IconKind::PlainText, vmac::IconKind::Picture,
        vmac::IconKind::Application, vmac::IconKind::Document };
    std::vector<std::string> pictures;
    for (vmac::IconKind kind : kinds) {
        NSmartPtr<vmac::Image> first, second;
        vmac::Workspace::drawIcon(kind, 32, 32, first);
        vmac::Workspace::drawIcon(kind, 32, 32, second);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->width(), 32);
        std::string a(reinterpret_cast<const char*>(first->bytes()), first->length());
        std::string b(reinterpret_cast<const char*>(second->bytes()), second->length());
        EXPECT_EQ(a, b);
        for (const std::string& other : pictures)
            EXPECT_NE(a, other);
        pictures.push_back(a);
    }
    NSmartPtr<vmac::Image> image;
    vmac::Workspace::drawIcon(vmac::IconKind::Folder, 1, 1, image);
    EXPECT_TRUE(image);
    vmac::Workspace::drawIcon(vmac::IconKind::Folder, 512, 64, image);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->height(), 64);
    for (int64_t size : { int64_t(0), int64_t(-4), vmac::Workspace::kLargestIcon + 1 }) {
        vmac::Workspace::drawIcon(vmac::IconKind::Folder, size, 16, image);
        EXPECT_FALSE(image);
    }
}

} // namespace
