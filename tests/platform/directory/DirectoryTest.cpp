#include "platform/directory/Directory.h"

#include <gtest/gtest.h>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"

namespace {

// An administrator, a user, a user without a password, and a user whose
// name is the first user's full name.
constexpr char kDirectoryAccounts[] = R"({ "directory": {
  "users": [
    { "name": "ada", "uid": 501, "fullName": "Ada Lovelace", "password": "analytical",
      "attributes": { "dsAttrTypeStandard:UserShell": [ "/bin/zsh" ] } },
    { "name": "bob", "uid": 502, "fullName": "Robert", "password": "" },
    { "name": "nopass", "uid": 503 },
    { "name": "robert", "uid": 504, "fullName": "Robert Other",
      "passwordHash": "pbkdf2-sha256:1:73616c74:120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b" }
  ],
  "groups": [ { "name": "admin", "gid": 80, "members": [ "ada" ] } ] } })";

class DirectoryTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vmac::Machine::resetForTesting(kDirectoryAccounts).m_code, 0); }
    void TearDown() override { EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0); }

    NSmartPtr<vmac::DirectoryNode> localNode()
    {
        NSmartPtr<vmac::Directory> directory;
        vmac::Directory::current(directory);
        EXPECT_TRUE(directory);
        NSmartPtr<vmac::DirectoryNode> node;
        NSmartPtr<NError> error;
        EXPECT_EQ(directory->openNode(vmac::kDirectoryNodeTypeLocalNodes, node, error).m_code, 0);
        return node;
    }

    NSmartPtr<vmac::DirectoryRecord> user(const char* name)
    {
        NSmartPtr<NString> text;
        NString::withUTF8String(name, text);
        NSmartPtr<vmac::DirectoryRecord> record;
        NSmartPtr<NError> error;
        EXPECT_EQ(localNode()->copyRecord(vmac::kDirectoryRecordTypeUsers, text, record, error).m_code, 0);
        return record;
    }
};

TEST_F(DirectoryTest, PasswordsVerifyOnlyForTheirAccount)
{
    struct Case {
        const char* user;
        std::string password;
        bool verified;
    };
    const Case cases[] = {
        { "ada", "analytical", true },
        // A password with a zero character verifies nothing, even where
        // the derivation would take a trailing zero for none.
        { "ada", std::string("analytical\0x", 12), false },
        { "ada", std::string("analytical\0", 11), false },
        { "bob", std::string("\0", 1), false },
        { "ada", "Analytical", false },
        { "ada", "", false },
        { "ADA", "analytical", true }, // record names ignore letter case
        { "bob", "", true },           // an empty password is a password
        { "bob", "analytical", false },
        { "nopass", "", false },       // no password verifies nothing
        { "robert", "password", true }, // given as its hash
        { "robert", "passwd", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + testing::PrintToString(c.password));
        NSmartPtr<vmac::DirectoryRecord> record = user(c.user);
        ASSERT_TRUE(record);
        NSmartPtr<NString> password;
        NString::withBytes(c.password.data(), c.password.size(), kNStringEncodingUTF8, password);
        NSmartPtr<NError> error;
        EXPECT_EQ(record->verifyPassword(password, error), c.verified);
        EXPECT_FALSE(error);
    }
}

TEST_F(DirectoryTest, RecordsCarryTheirAttributesButNoPassword)
{
    NSmartPtr<vmac::DirectoryRecord> ada = user("Ada");
    ASSERT_TRUE(ada);
    EXPECT_EQ(ada->recordName()->stdString(), "ada");
    EXPECT_EQ(ada->uniqueID(), 501);
    EXPECT_EQ(ada->realName()->stdString(), "Ada Lovelace");
    NSmartPtr<NDictionary> details;
    ada->copyDetails(details);
    ASSERT_TRUE(details);
    struct Expected {
        const char* attribute;
        const char* value;
    };
    const Expected expected[] = {
        { vmac::kDirectoryAttributeRecordName, "ada" },
        { vmac::kDirectoryAttributeUniqueID, "501" },
        { vmac::kDirectoryAttributeRealName, "Ada Lovelace" },
        { vmac::kDirectoryAttributeHomeDirectory, "/Users/ada" },
        { "dsAttrTypeStandard:UserShell", "/bin/zsh" },
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.attribute);
        NSmartPtr<NString> key;
        NString::withUTF8String(e.attribute, key);
        NSmartPtr<NArray> values;
        details->getArray(key, values);
        ASSERT_TRUE(values);
        ASSERT_EQ(values->count(), 1u);
        EXPECT_EQ(NCast<NString>(values->objectAtIndexNoRetain(0))->stdString(), e.value);
    }
    NSmartPtr<NString> text;
    details->description(text);
    EXPECT_EQ(text->stdString().find("analytical"), std::string::npos);
}

TEST_F(DirectoryTest, QueriesMatchTheRecordNameExactlyOrIgnoringCase)
{
    struct Case {
        const char* value;
        uint32_t match;
        uint32_t maxResults;
        uint64_t found;
    };
    const Case cases[] = {
        { "bob", vmac::kDirectoryMatchEqualTo, 1, 1 },
        { "BOB", vmac::kDirectoryMatchEqualTo, 1, 0 },
        { "BOB", vmac::kDirectoryMatchInsensitiveEqualTo, 1, 1 },
        { "Robert", vmac::kDirectoryMatchEqualTo, 0, 0 }, // a full name is no record name
        { "robert", vmac::kDirectoryMatchEqualTo, 0, 1 },
        { "nobody", vmac::kDirectoryMatchEqualTo, 1, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        NSmartPtr<NString> value;
        NString::withUTF8String(c.value, value);
        NSmartPtr<NArray> results;
        NSmartPtr<NError> error;
        ASSERT_EQ(localNode()
                      ->query(vmac::kDirectoryRecordTypeUsers, vmac::kDirectoryAttributeRecordName, c.match, value,
                          c.maxResults, results, error)
                      .m_code,
            0);
        ASSERT_TRUE(results);
        EXPECT_EQ(results->count(), c.found);
    }
    NSmartPtr<NArray> results;
    NSmartPtr<NError> error;
    EXPECT_LT(localNode()
                  ->query(vmac::kDirectoryRecordTypeUsers, vmac::kDirectoryAttributeRealName,
                      vmac::kDirectoryMatchEqualTo, NSTR("Robert"), 1, results, error)
                  .m_code,
        0);
    EXPECT_TRUE(error);
    EXPECT_FALSE(results);
}

TEST_F(DirectoryTest, AdminGroupMembershipAndPasswordDatabase)
{
    NSmartPtr<vmac::DirectoryRecord> admin;
    NSmartPtr<NError> error;
    ASSERT_EQ(localNode()->copyRecord(vmac::kDirectoryRecordTypeGroups, NSTR("admin"), admin, error).m_code, 0);
    ASSERT_TRUE(admin);
    EXPECT_TRUE(admin->containsMember(user("ada"), error));
    EXPECT_FALSE(admin->containsMember(user("bob"), error));
    EXPECT_FALSE(error);
    // A user record is no group.
    EXPECT_FALSE(user("ada")->containsMember(user("ada"), error));
    EXPECT_TRUE(error);

    NSmartPtr<vmac::Directory> directory;
    vmac::Directory::current(directory);
    NSmartPtr<NString> name;
    directory->copyUserNameForUID(502, name);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->stdString(), "bob");
    directory->copyUserNameForUID(0, name);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->stdString(), "root");
    directory->copyUserNameForUID(777, name);
    EXPECT_FALSE(name);
}

TEST_F(DirectoryTest, FaultsReportErrors)
{
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    NSmartPtr<vmac::Directory> directory;
    vmac::Directory::current(directory);
    NSmartPtr<vmac::DirectoryNode> node;
    NSmartPtr<NError> error;

    faults->failNext("directory.node", -1);
    EXPECT_EQ(directory->openNode(vmac::kDirectoryLocalNodeName, node, error).m_code, -1);
    EXPECT_FALSE(node);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1);
    EXPECT_LT(directory->openNode("/LDAPv3/elsewhere", node, error).m_code, 0);

    NSmartPtr<vmac::DirectoryRecord> ada = user("ada");
    faults->failNext("directory.record", -9);
    NSmartPtr<vmac::DirectoryRecord> record;
    EXPECT_EQ(localNode()->copyRecord(vmac::kDirectoryRecordTypeUsers, NSTR("ada"), record, error).m_code, -9);
    EXPECT_FALSE(record);
    EXPECT_TRUE(error);

    faults->failNext("directory.verify", -1);
    EXPECT_FALSE(ada->verifyPassword(NSTR("analytical"), error));
    EXPECT_TRUE(error);
    EXPECT_TRUE(ada->verifyPassword(NSTR("analytical"), error));
}

TEST_F(DirectoryTest, DefaultDirectoryHasOneAdministrator)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::DirectoryRecord> account = user("user");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->uniqueID(), 501);
    NSmartPtr<NError> error;
    EXPECT_FALSE(account->verifyPassword(NSTR(""), error));
    NSmartPtr<vmac::DirectoryRecord> admin;
    ASSERT_EQ(localNode()->copyRecord(vmac::kDirectoryRecordTypeGroups, NSTR("admin"), admin, error).m_code, 0);
    EXPECT_TRUE(admin->containsMember(account, error));
}

TEST_F(DirectoryTest, RefusesBrokenAccountLists)
{
    const char* scenarios[] = {
        R"({ "directory": { "users": [ { "uid": 501 } ] } })",
        R"({ "directory": { "users": [ { "name": "a" } ] } })",
        R"({ "directory": { "users": [ { "name": "a", "uid": 501 }, { "name": "A", "uid": 502 } ] } })",
        R"({ "directory": { "users": [ { "name": "a", "uid": 501 }, { "name": "b", "uid": 501 } ] } })",
        R"({ "directory": { "users": [ { "name": "a", "uid": 501, "password": "x", "passwordHash": "y" } ] } })",
        R"({ "directory": { "users": [ { "name": "a", "uid": 501, "passwordHash": "md5:1:00:00" } ] } })",
        R"({ "directory": { "users": [ { "name": "a", "uid": 501, "passwordHash": "pbkdf2-sha256:0:00:00" } ] } })",
        R"({ "directory": { "users": [ { "name": "a", "uid": 501, "attributes": { "x": "not a list" } } ] } })",
        R"({ "directory": { "users": [ { "name": "a", "uid": -1 } ] } })",
        R"({ "directory": { "groups": [ { "name": "admin", "members": [ 5 ] } ] } })",
        R"({ "directory": { "users": [ { "name": "a", "uid": 501, "shell": "/bin/sh" } ] } })",
    };
    for (const char* scenario : scenarios) {
        SCOPED_TRACE(scenario);
        EXPECT_EQ(vmac::Machine::resetForTesting(scenario).m_code, -5);
    }
}

} // namespace
