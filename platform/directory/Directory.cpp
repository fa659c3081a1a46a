#include "platform/directory/Directory.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ZuShared/coding/NPBKDF2.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(Directory, Service, 1);

namespace {

constexpr int64_t kClearPasswordIterations = 1000;
constexpr size_t kPasswordSaltLength = 16;
constexpr size_t kPasswordKeyLength = 32;
constexpr int64_t kMostHashIterations = 10000000;
constexpr int32_t kAdminGroupID = 80;
constexpr int32_t kDefaultUserID = 501;
// The group that every listed user belongs to by default ("staff").
constexpr int32_t kStaffGroupID = 20;

void directoryError(NResult code, const char* text, NSmartPtr<NError>& out)
{
    NSmartPtr<NString> message;
    NString::withUTF8String(text, message);
    NSmartPtr<NDictionary> userInfo;
    NDictionary::withObjectForKey(message, NSTR(kNErrorHumanReadableTag), userInfo);
    NError::withCode(code.m_code, userInfo, out);
}

bool sameNameIgnoringCase(NString* a, NString* b)
{
    return a && b && a->compareWithOptions(b, kNStringCaseInsensitive) == 0;
}

void putStrings(NMutableDictionary* details, const char* attribute, std::initializer_list<NString*> values)
{
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (NString* value : values) {
        if (value)
            list->addObject(value);
    }
    if (list->count() == 0)
        return;
    NSmartPtr<NString> key;
    NString::withUTF8String(attribute, key);
    details->setObjectForKey(list, key);
}

void decimalText(int64_t value, NSmartPtr<NString>& out)
{
    NString::withCStringFormat(out, "%lld", static_cast<long long>(value));
}

bool hexBytes(const std::string& text, std::vector<uint8_t>& out)
{
    NSmartPtr<NData> data;
    NData::withHexCString(text.c_str(), data);
    if (!data || data->length() == 0)
        return false;
    out.assign(data->bytes(), data->bytes() + data->length());
    return true;
}

// "pbkdf2-sha256:<iterations>:<salt hex>:<key hex>".
bool parsePasswordHash(const std::string& text, int64_t& iterations, std::vector<uint8_t>& salt,
    std::vector<uint8_t>& key)
{
    static const std::string kScheme = "pbkdf2-sha256:";
    if (text.compare(0, kScheme.size(), kScheme) != 0)
        return false;
    std::string rest = text.substr(kScheme.size());
    size_t first = rest.find(':');
    size_t second = first == std::string::npos ? first : rest.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    std::string count = rest.substr(0, first);
    if (count.empty() || count.size() > 8 || !std::all_of(count.begin(), count.end(), ::isdigit))
        return false;
    iterations = std::stoll(count);
    if (iterations < 1 || iterations > kMostHashIterations)
        return false;
    return hexBytes(rest.substr(first + 1, second - first - 1), salt) && hexBytes(rest.substr(second + 1), key)
        && key.size() <= 64;
}

} // namespace

// Records.

DirectoryRecord::DirectoryRecord() = default;

DirectoryRecord::~DirectoryRecord()
{
    OPENSSL_cleanse(m_key.data(), m_key.size());
}

void DirectoryRecord::copyDetails(NSmartPtr<NDictionary>& out)
{
    out = m_details;
}

bool DirectoryRecord::verifyPassword(NString* password, NSmartPtr<NError>& error)
{
    error = nullptr;
    if (!m_isUser || !password) {
        directoryError(NResult { kNResultInvalidArguments }, "no user record or no password", error);
        return false;
    }
    NResult fault = Faults::check("directory.verify");
    if (fault.failed()) {
        directoryError(fault, "the password could not be checked", error);
        return false;
    }
    if (m_key.empty())
        return false;
    // The whole text: a password that goes on after a zero character is
    // not the part before the zero. None verifies with a zero in it at all:
    // the derivation pads its key with zeros, so trailing ones would not
    // count.
    std::string clear = password->encodedBytes();
    if (clear.find('\0') != std::string::npos) {
        OPENSSL_cleanse(clear.data(), clear.size());
        return false;
    }
    std::vector<uint8_t> derived(m_key.size());
    NResult result = NPBKDF2SHA256(clear.data(), clear.size(), m_salt.data(), m_salt.size(), m_iterations,
        derived.data(), derived.size());
    OPENSSL_cleanse(clear.data(), clear.size());
    bool same = result.ok() && CRYPTO_memcmp(derived.data(), m_key.data(), m_key.size()) == 0;
    OPENSSL_cleanse(derived.data(), derived.size());
    return same;
}

bool DirectoryRecord::containsMember(DirectoryRecord* member, NSmartPtr<NError>& error)
{
    error = nullptr;
    if (m_isUser || !member || !member->isUser()) {
        directoryError(NResult { kNResultInvalidArguments }, "no group record or no user record", error);
        return false;
    }
    NResult fault = Faults::check("directory.membership");
    if (fault.failed()) {
        directoryError(fault, "the membership could not be checked", error);
        return false;
    }
    return std::any_of(m_members.begin(), m_members.end(), [&](const std::string& name) {
        NSmartPtr<NString> text;
        NString::withUTF8String(name.c_str(), text);
        return sameNameIgnoringCase(text, member->recordName());
    });
}

void DirectoryRecord::description(NSmartPtr<NString>& out)
{
    NString::withCStringFormat(out, "<DirectoryRecord %s %s %d>", m_isUser ? "user" : "group",
        m_name ? m_name->utf8String() : "(null)", m_id);
}

// Nodes.

DirectoryNode::DirectoryNode() = default;

DirectoryNode::~DirectoryNode() = default;

NResult DirectoryNode::copyRecord(const char* recordType, NString* name, NSmartPtr<DirectoryRecord>& out,
    NSmartPtr<NError>& error)
{
    out = nullptr;
    error = nullptr;
    bool users = recordType && std::strcmp(recordType, kDirectoryRecordTypeUsers) == 0;
    bool groups = recordType && std::strcmp(recordType, kDirectoryRecordTypeGroups) == 0;
    if ((!users && !groups) || !name) {
        directoryError(NResult { kNResultInvalidArguments }, "unsupported record type or no name", error);
        return NResult { kNResultInvalidArguments };
    }
    NResult fault = Faults::check("directory.record");
    if (fault.failed()) {
        directoryError(fault, "the record could not be read", error);
        return fault;
    }
    std::vector<NSmartPtr<DirectoryRecord>> found;
    m_directory->collect(users, name, true, 1, found);
    if (!found.empty())
        out = found.front();
    return NResult {};
}

NResult DirectoryNode::query(const char* recordType, const char* attribute, uint32_t matchType, NString* value,
    uint32_t maxResults, NSmartPtr<NArray>& out, NSmartPtr<NError>& error)
{
    out = nullptr;
    error = nullptr;
    bool users = recordType && std::strcmp(recordType, kDirectoryRecordTypeUsers) == 0;
    bool groups = recordType && std::strcmp(recordType, kDirectoryRecordTypeGroups) == 0;
    bool byName = attribute && std::strcmp(attribute, kDirectoryAttributeRecordName) == 0;
    bool knownMatch = matchType == kDirectoryMatchEqualTo || matchType == kDirectoryMatchInsensitiveEqualTo;
    if ((!users && !groups) || !byName || !knownMatch || !value) {
        directoryError(NResult { kNResultNotSupported }, "unsupported query", error);
        return NResult { kNResultNotSupported };
    }
    NResult fault = Faults::check("directory.query");
    if (fault.failed()) {
        directoryError(fault, "the query failed", error);
        return fault;
    }
    std::vector<NSmartPtr<DirectoryRecord>> found;
    m_directory->collect(users, value, matchType == kDirectoryMatchInsensitiveEqualTo, maxResults, found);
    NSmartPtr<NMutableArray> results;
    NMutableArray::create(results);
    for (const NSmartPtr<DirectoryRecord>& record : found)
        results->addObject(record);
    out = results.get();
    return NResult {};
}

// The directory.

Directory::Directory() = default;

Directory::~Directory()
{
    for (User& user : m_users)
        OPENSSL_cleanse(user.key.data(), user.key.size());
}

void Directory::current(NSmartPtr<Directory>& out)
{
    Machine::service(out);
}

NResult Directory::readUser(ScenarioSection& reader, User& out)
{
    Fact<NSmartPtr<NString>> name, fullName, password, passwordHash, home;
    Fact<int64_t> uid, gid;
    NSmartPtr<NDictionary> attributes;
    NResult result = reader.readString("name", name);
    if (result.ok())
        result = reader.readInteger("uid", 0, INT32_MAX, uid);
    if (result.ok())
        result = reader.readInteger("gid", 0, INT32_MAX, gid);
    if (result.ok())
        result = reader.readString("fullName", fullName);
    if (result.ok())
        result = reader.readString("home", home);
    if (result.ok())
        result = reader.readString("password", password);
    if (result.ok())
        result = reader.readString("passwordHash", passwordHash);
    if (result.ok())
        result = reader.readDictionary("attributes", attributes);
    if (result.failed())
        return result;
    if (name.source != FactSource::Given || name.value->length() == 0)
        return ScenarioSection::refuse(reader.name() + ".name", "a user needs a name");
    if (uid.source != FactSource::Given)
        return ScenarioSection::refuse(reader.name() + ".uid", "a user needs a uid");
    out.name = name.value;
    out.uid = int32_t(uid.value);
    out.gid = gid.source == FactSource::Given ? int32_t(gid.value) : kStaffGroupID;
    out.fullName = fullName.value;
    out.home = home.value;

    if (password.source == FactSource::Given && passwordHash.source == FactSource::Given)
        return ScenarioSection::refuse(reader.name() + ".password", "give a password or its hash, not both");
    if (password.source == FactSource::Given) {
        std::string clear = password.value->stdString();
        out.salt.resize(kPasswordSaltLength);
        out.key.resize(kPasswordKeyLength);
        out.iterations = kClearPasswordIterations;
        bool made = RAND_bytes(out.salt.data(), int(out.salt.size())) == 1
            && NPBKDF2SHA256(clear.data(), clear.size(), out.salt.data(), out.salt.size(), out.iterations,
                   out.key.data(), out.key.size())
                   .ok();
        OPENSSL_cleanse(clear.data(), clear.size());
        if (!made)
            return ScenarioSection::refuse(reader.name() + ".password", "the password could not be hashed");
    }
    if (passwordHash.source == FactSource::Given
        && !parsePasswordHash(passwordHash.value->stdString(), out.iterations, out.salt, out.key))
        return ScenarioSection::refuse(reader.name() + ".passwordHash",
            "expected pbkdf2-sha256:<iterations>:<salt hex>:<key hex>");

    if (attributes) {
        // Each attribute is a list of texts, as the directory answers it.
        NSmartPtr<NMutableArray> keys;
        attributes->allKeys(keys);
        for (uint64_t i = 0; keys && i < keys->count(); ++i) {
            NSmartPtr<NArray> values;
            attributes->getArray(keys->objectAtIndexNoRetain(i), values);
            bool texts = values;
            for (uint64_t j = 0; texts && j < values->count(); ++j)
                texts = NCast<NString>(values->objectAtIndexNoRetain(j)) != nullptr;
            if (!texts)
                return ScenarioSection::refuse(reader.name() + ".attributes", "each attribute is a list of strings");
        }
        out.attributes = attributes;
    }
    return NResult {};
}

NResult Directory::readGroup(ScenarioSection& reader, Group& out)
{
    Fact<NSmartPtr<NString>> name;
    Fact<int64_t> gid;
    NSmartPtr<NArray> members;
    NResult result = reader.readString("name", name);
    if (result.ok())
        result = reader.readInteger("gid", 0, INT32_MAX, gid);
    if (result.ok())
        result = reader.readArray("members", members);
    if (result.failed())
        return result;
    if (name.source != FactSource::Given || name.value->length() == 0)
        return ScenarioSection::refuse(reader.name() + ".name", "a group needs a name");
    out.name = name.value;
    out.gid = gid.source == FactSource::Given ? int32_t(gid.value) : 0;
    for (uint64_t i = 0; members && i < members->count(); ++i) {
        NString* member = NCast<NString>(members->objectAtIndexNoRetain(i));
        if (!member)
            return ScenarioSection::refuse(reader.name() + ".members", "each member is a user name");
        out.members.push_back(member->stdString());
    }
    return NResult {};
}

NResult Directory::configure(ScenarioSection& section)
{
    std::vector<User> users;
    std::vector<Group> groups;
    bool listed = false;
    NResult result = section.readObjectList("users", [&](ScenarioSection& reader) {
        listed = true;
        if (int64_t(users.size()) >= kMostAccounts)
            return ScenarioSection::refuse(reader.name(), "too many users");
        User user;
        NResult read = readUser(reader, user);
        if (read.failed())
            return read;
        for (const User& known : users) {
            if (sameNameIgnoringCase(known.name, user.name))
                return ScenarioSection::refuse(reader.name() + ".name", "two users have this name");
            if (known.uid == user.uid)
                return ScenarioSection::refuse(reader.name() + ".uid", "two users have this uid");
        }
        users.push_back(std::move(user));
        return NResult {};
    });
    if (result.ok()) {
        result = section.readObjectList("groups", [&](ScenarioSection& reader) {
            if (int64_t(groups.size()) >= kMostAccounts)
                return ScenarioSection::refuse(reader.name(), "too many groups");
            Group group;
            NResult read = readGroup(reader, group);
            if (read.failed())
                return read;
            for (const Group& known : groups) {
                if (sameNameIgnoringCase(known.name, group.name))
                    return ScenarioSection::refuse(reader.name() + ".name", "two groups have this name");
            }
            groups.push_back(std::move(group));
            return NResult {};
        });
    }
    if (result.failed())
        return result;

    // A listed users array, even an empty one, replaces the default account.
    NSmartPtr<NString> usersKey;
    NString::withUTF8String("users", usersKey);
    NSmartPtr<NObject> usersValue;
    if (section.values())
        section.values()->objectForKey(usersKey, usersValue);
    listed = listed || NCast<NArray>(usersValue);
    if (!listed) {
        User user;
        NString::withUTF8String("user", user.name);
        user.uid = kDefaultUserID;
        user.gid = kStaffGroupID;
        NString::withUTF8String("User", user.fullName);
        users.push_back(std::move(user));
    }
    bool hasRoot = std::any_of(users.begin(), users.end(), [](const User& user) { return user.uid == 0; });
    if (!hasRoot) {
        User root;
        NString::withUTF8String("root", root.name);
        root.uid = 0;
        root.gid = 0;
        NString::withUTF8String("System Administrator", root.fullName);
        NString::withUTF8String("/var/root", root.home);
        users.insert(users.begin(), std::move(root));
    }
    bool hasAdmin = std::any_of(groups.begin(), groups.end(),
        [](const Group& group) { return sameNameIgnoringCase(group.name, NSTR("admin")); });
    if (!hasAdmin) {
        Group admin;
        NString::withUTF8String("admin", admin.name);
        admin.gid = kAdminGroupID;
        admin.members.push_back("root");
        if (!listed)
            admin.members.push_back("user");
        groups.push_back(std::move(admin));
    }
    m_users = std::move(users);
    m_groups = std::move(groups);
    return NResult {};
}

NResult Directory::openNode(const char* name, NSmartPtr<DirectoryNode>& out, NSmartPtr<NError>& error)
{
    out = nullptr;
    error = nullptr;
    if (!name || std::strcmp(name, kDirectoryLocalNodeName) != 0) {
        directoryError(NResult { kNResultNotFound }, "no such node", error);
        return NResult { kNResultNotFound };
    }
    NResult fault = Faults::check("directory.node");
    if (fault.failed()) {
        directoryError(fault, "the node could not be opened", error);
        return fault;
    }
    NSmartPtr<DirectoryNode> node(new DirectoryNode());
    node->m_directory = this;
    out = node;
    return NResult {};
}

NResult Directory::openNode(uint32_t nodeType, NSmartPtr<DirectoryNode>& out, NSmartPtr<NError>& error)
{
    if (nodeType != kDirectoryNodeTypeLocalNodes) {
        out = nullptr;
        directoryError(NResult { kNResultNotFound }, "no such node", error);
        return NResult { kNResultNotFound };
    }
    return openNode(kDirectoryLocalNodeName, out, error);
}

void Directory::copyUserNameForUID(int32_t uid, NSmartPtr<NString>& out)
{
    out = nullptr;
    for (const User& user : m_users) {
        if (user.uid == uid) {
            out = user.name;
            return;
        }
    }
}

void Directory::makeUserRecord(const User& user, NSmartPtr<DirectoryRecord>& out)
{
    NSmartPtr<DirectoryRecord> record(new DirectoryRecord());
    record->m_isUser = true;
    record->m_name = user.name;
    record->m_id = user.uid;
    record->m_realName = user.fullName;
    record->m_salt = user.salt;
    record->m_key = user.key;
    record->m_iterations = user.iterations;

    NSmartPtr<NMutableDictionary> details;
    NMutableDictionary::create(details);
    if (user.attributes)
        details->addEntriesFromDictionary(user.attributes);
    NSmartPtr<NString> uid, gid, home;
    decimalText(user.uid, uid);
    decimalText(user.gid, gid);
    home = user.home;
    if (!home)
        NString::withCStringFormat(home, "/Users/%s", user.name->utf8String());
    putStrings(details, kDirectoryAttributeRecordName, { user.name.get() });
    putStrings(details, kDirectoryAttributeUniqueID, { uid.get() });
    putStrings(details, kDirectoryAttributePrimaryGroupID, { gid.get() });
    putStrings(details, kDirectoryAttributeRealName, { user.fullName.get() });
    putStrings(details, kDirectoryAttributeHomeDirectory, { home.get() });
    record->m_details = details.get();
    out = record;
}

void Directory::makeGroupRecord(const Group& group, NSmartPtr<DirectoryRecord>& out)
{
    NSmartPtr<DirectoryRecord> record(new DirectoryRecord());
    record->m_isUser = false;
    record->m_name = group.name;
    record->m_id = group.gid;
    record->m_members = group.members;

    NSmartPtr<NMutableDictionary> details;
    NMutableDictionary::create(details);
    NSmartPtr<NString> gid;
    decimalText(group.gid, gid);
    putStrings(details, kDirectoryAttributeRecordName, { group.name.get() });
    putStrings(details, kDirectoryAttributePrimaryGroupID, { gid.get() });
    NSmartPtr<NMutableArray> members;
    NMutableArray::create(members);
    for (const std::string& member : group.members) {
        NSmartPtr<NString> text;
        NString::withUTF8String(member.c_str(), text);
        if (text)
            members->addObject(text);
    }
    if (members->count() > 0) {
        NSmartPtr<NString> key;
        NString::withUTF8String(kDirectoryAttributeGroupMembership, key);
        details->setObjectForKey(members, key);
    }
    record->m_details = details.get();
    out = record;
}

void Directory::collect(bool users, NString* name, bool ignoringCase, uint32_t maxResults,
    std::vector<NSmartPtr<DirectoryRecord>>& out)
{
    auto matches = [&](NString* candidate) {
        if (!candidate || !name)
            return false;
        return ignoringCase ? sameNameIgnoringCase(candidate, name) : candidate->isEqual(name);
    };
    auto full = [&] { return maxResults != 0 && out.size() >= maxResults; };
    if (users) {
        for (const User& user : m_users) {
            if (full())
                return;
            if (!matches(user.name))
                continue;
            NSmartPtr<DirectoryRecord> record;
            makeUserRecord(user, record);
            out.push_back(record);
        }
        return;
    }
    for (const Group& group : m_groups) {
        if (full())
            return;
        if (!matches(group.name))
            continue;
        NSmartPtr<DirectoryRecord> record;
        makeGroupRecord(group, record);
        out.push_back(record);
    }
}

} // namespace vmac
