#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"

class NArray;
class NDictionary;
class NError;
class NString;

namespace vmac {

class Directory;

// Record types and attribute names, spelt as the system's directory spells
// them.
constexpr char kDirectoryRecordTypeUsers[] = "dsRecTypeStandard:Users";
constexpr char kDirectoryRecordTypeGroups[] = "dsRecTypeStandard:Groups";
constexpr char kDirectoryAttributeRecordName[] = "dsAttrTypeStandard:RecordName";
constexpr char kDirectoryAttributeUniqueID[] = "dsAttrTypeStandard:UniqueID";
constexpr char kDirectoryAttributeRealName[] = "dsAttrTypeStandard:RealName";
constexpr char kDirectoryAttributePrimaryGroupID[] = "dsAttrTypeStandard:PrimaryGroupID";
constexpr char kDirectoryAttributeHomeDirectory[] = "dsAttrTypeStandard:NFSHomeDirectory";
constexpr char kDirectoryAttributeGroupMembership[] = "dsAttrTypeStandard:GroupMembership";
// The return-attribute list asking for every attribute.
constexpr char kDirectoryAttributesAll[] = "dsAttributesAll";
// The local node, by name and by type.
constexpr char kDirectoryLocalNodeName[] = "/Local/Default";
constexpr uint32_t kDirectoryNodeTypeLocalNodes = 0x2201;
// Query match types: exact, and ignoring letter case.
constexpr uint32_t kDirectoryMatchEqualTo = 0x2001;
constexpr uint32_t kDirectoryMatchInsensitiveEqualTo = 0x2101;

// One record of the directory: a snapshot taken when it was looked up (a
// user or a group). Immutable; any thread.
class DirectoryRecord : public NObject {
    N_CLASS_NAMED(DirectoryRecord, "vmac::DirectoryRecord", NObject)
public:
    ~DirectoryRecord() override;

    bool isUser() const { return m_isUser; }
    NString* recordName() const { return m_name.get(); }
    // Users: the uid; groups: the gid.
    int32_t uniqueID() const { return m_id; }
    // Users only: the full name (may be null).
    NString* realName() const { return m_realName.get(); }
    // Every attribute: attribute name to an array of strings. The password
    // is not among them.
    void copyDetails(NSmartPtr<NDictionary>& out);

    // Users only: whether `password` is the account's password. An account
    // without a password verifies none; an empty password is checked like
    // any other. Fault point "directory.verify" answers false with an error.
    bool verifyPassword(NString* password, NSmartPtr<NError>& error);
    // Groups only: whether the user record is a member. Fault point
    // "directory.membership" answers false with an error.
    bool containsMember(DirectoryRecord* member, NSmartPtr<NError>& error);

    void description(NSmartPtr<NString>& out) override;

private:
    friend class Directory;
    DirectoryRecord();

    bool m_isUser = false;
    NSmartPtr<NString> m_name;
    int32_t m_id = 0;
    NSmartPtr<NString> m_realName;
    NSmartPtr<NDictionary> m_details;
    // Users: PBKDF2-SHA256 of the password (empty: no password).
    std::vector<uint8_t> m_salt;
    std::vector<uint8_t> m_key;
    int64_t m_iterations = 0;
    // Groups: member names.
    std::vector<std::string> m_members;
};

// An open node of the directory (the local node). Any thread.
class DirectoryNode : public NObject {
    N_CLASS_NAMED(DirectoryNode, "vmac::DirectoryNode", NObject)
public:
    ~DirectoryNode() override;

    // The record of that type and name (record names compare ignoring
    // letter case): 0 with the record, 0 with null when there is none, or
    // a negative code with an error (fault point "directory.record").
    NResult copyRecord(const char* recordType, NString* name, NSmartPtr<DirectoryRecord>& out,
        NSmartPtr<NError>& error);
    // Records of the type whose attribute matches `value` (the record name
    // only; match types kDirectoryMatchEqualTo and
    // kDirectoryMatchInsensitiveEqualTo), at most `maxResults` (0: all): 0
    // with an array of DirectoryRecord (possibly empty), or a negative code
    // with an error (an unsupported query, fault point "directory.query").
    NResult query(const char* recordType, const char* attribute, uint32_t matchType, NString* value,
        uint32_t maxResults, NSmartPtr<NArray>& out, NSmartPtr<NError>& error);

private:
    friend class Directory;
    DirectoryNode();

    NSmartPtr<Directory> m_directory;
};

// The machine's local directory: its user accounts and groups.
//
// Section "directory":
//   { "users": [ { "name", "uid", "fullName", "password" or "passwordHash",
//       "gid", "home", "attributes": { name: [ text, ... ] } } ],
//     "groups": [ { "name", "gid", "members": [ user name, ... ] } ] }
// "password" is the account's password in clear (a test fixture; it is kept
// only as a salted PBKDF2-SHA256 hash); "passwordHash" gives that hash
// itself as "pbkdf2-sha256:<iterations>:<salt hex>:<key hex>". Without
// either the account has no password and verifies none. "root" (uid 0)
// and the "admin" group (gid 80) always exist; a scenario may list them to
// change them. Without "users" the machine has one account "user" (uid 501,
// "User", no password), a member of "admin".
//
// Any thread may ask; the directory does not change after it is loaded.
//
// Fault points: "directory.node" (a node cannot be opened),
// "directory.query", "directory.record", "directory.verify",
// "directory.membership".
class Directory : public Service {
    N_CLASS_NAMED(Directory, "vmac::Directory", Service)
public:
    static constexpr char kSectionName[] = "directory";
    static constexpr int64_t kMostAccounts = 4096;

    Directory();
    ~Directory() override;

    static void current(NSmartPtr<Directory>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    // The node by name ("/Local/Default") or by type
    // (kDirectoryNodeTypeLocalNodes): 0 with the node, or a negative code
    // with an error (an unknown node, fault point "directory.node").
    NResult openNode(const char* name, NSmartPtr<DirectoryNode>& out, NSmartPtr<NError>& error);
    NResult openNode(uint32_t nodeType, NSmartPtr<DirectoryNode>& out, NSmartPtr<NError>& error);

    // The password database: the login name of the account with that uid,
    // or null.
    void copyUserNameForUID(int32_t uid, NSmartPtr<NString>& out);

private:
    friend class DirectoryNode;

    struct User {
        NSmartPtr<NString> name;
        int32_t uid = 0;
        int32_t gid = 20;
        NSmartPtr<NString> fullName;
        NSmartPtr<NString> home;
        NSmartPtr<NDictionary> attributes;
        std::vector<uint8_t> salt;
        std::vector<uint8_t> key;
        int64_t iterations = 0;
    };
    struct Group {
        NSmartPtr<NString> name;
        int32_t gid = 0;
        std::vector<std::string> members;
    };

    NResult readUser(ScenarioSection& reader, User& out);
    NResult readGroup(ScenarioSection& reader, Group& out);
    void makeUserRecord(const User& user, NSmartPtr<DirectoryRecord>& out);
    void makeGroupRecord(const Group& group, NSmartPtr<DirectoryRecord>& out);
    // Every record of the type whose name passes `matches`, in order.
    void collect(bool users, NString* name, bool ignoringCase, uint32_t maxResults,
        std::vector<NSmartPtr<DirectoryRecord>>& out);

    std::vector<User> m_users;
    std::vector<Group> m_groups;
};

} // namespace vmac
