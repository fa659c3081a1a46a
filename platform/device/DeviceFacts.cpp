#include "platform/device/DeviceFacts.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZuShared/coding/NSHA.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(DeviceFacts, Service, 1);

namespace {

constexpr char kDefaultModel[] = "MacBookPro16,1";
constexpr char kHardwareSalt[] = "zu-vmac-hardware-id:";
// The facts read from /proc and /etc sit at their start; more is never read.
constexpr size_t kLargestFactFile = 64 * 1024;

bool readSmallFile(const char* path, std::string& out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buffer[4096];
    while (out.size() < kLargestFactFile) {
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, kLargestFactFile - out.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, size_t(n));
    }
    close(fd);
    return true;
}

std::string trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The machine id: 32 hexadecimal digits (systemd's file, else D-Bus's).
bool machineID(std::string& out)
{
    for (const char* path : { "/etc/machine-id", "/var/lib/dbus/machine-id" }) {
        std::string text;
        if (!readSmallFile(path, text))
            continue;
        text = trimmed(text);
        if (text.size() != 32 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            continue;
        out = text;
        return true;
    }
    return false;
}

bool hardwareDigest(uint8_t digest[32])
{
    std::string id;
    if (!machineID(id))
        return false;
    std::string input = std::string(kHardwareSalt) + id;
    return NSHA::digestBytes(256, input.data(), input.size(), digest).ok();
}

void appendHex(std::string& out, const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
}

// The value of "key : value" lines of /proc/cpuinfo, first occurrence.
bool cpuInfoField(const char* key, std::string& out)
{
    std::string text;
    if (!readSmallFile("/proc/cpuinfo", text))
        return false;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(position, end - position);
        position = end + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos || trimmed(line.substr(0, colon)) != key)
            continue;
        out = trimmed(line.substr(colon + 1));
        return !out.empty();
    }
    return false;
}

// One value of an environment-style file (KEY=value, the value bare, in
// double quotes with backslash escapes, or in single quotes).
bool environmentFileValue(const std::string& text, const char* key, std::string& out)
{
    std::string prefix = std::string(key) + "=";
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string::npos)
            end = text.size();
        std::string line = trimmed(text.substr(position, end - position));
        position = end + 1;
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string value = line.substr(prefix.size());
        out.clear();
        char quote = 0;
        for (size_t i = 0; i < value.size(); ++i) {
            char c = value[i];
            if (quote == '\'') {
                if (c == '\'')
                    quote = 0;
                else
                    out += c;
            } else if (c == '\\' && i + 1 < value.size()) {
                out += value[++i];
            } else if (quote == '"' && c == '"') {
                quote = 0;
            } else if (!quote && (c == '"' || c == '\'')) {
                quote = c;
            } else {
                out += c;
            }
        }
        return true;
    }
    return false;
}

bool passwordEntry(std::string* login, std::string* comment)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    if (login)
        *login = found->pw_name ? found->pw_name : "";
    if (comment)
        *comment = found->pw_gecos ? found->pw_gecos : "";
    return true;
}

NResult systemProcessCPUTime(double* seconds)
{
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return NResult { NResultFromLastErrno() };
    *seconds = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6
        + double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
    return NResult {};
}

// "12", "12.6" or "12.6.1", each part 0 to 9999.
bool parseVersion(NString* text, int32_t parts[3])
{
    std::string version = text->stdString();
    int32_t values[3] = { 0, 0, 0 };
    size_t index = 0;
    size_t digits = 0;
    for (char c : version) {
        if (c == '.') {
            if (digits == 0 || ++index > 2)
                return false;
            digits = 0;
            continue;
        }
        if (c < '0' || c > '9' || ++digits > 4)
            return false;
        values[index] = values[index] * 10 + (c - '0');
    }
    if (digits == 0)
        return false;
    std::memcpy(parts, values, sizeof values);
    return true;
}

} // namespace

DeviceFacts::DeviceFacts() = default;

DeviceFacts::~DeviceFacts() = default;

void DeviceFacts::current(NSmartPtr<DeviceFacts>& out)
{
    Machine::service(out);
}

NResult DeviceFacts::configure(ScenarioSection& section)
{
    struct StringKey {
        const char* key;
        StringFact* fact;
    };
    const StringKey strings[] = {
        { "platformUUID", &m_platformUUID },
        { "serialNumber", &m_serialNumber },
        { "model", &m_model },
        { "localHostName", &m_localHostName },
        { "computerName", &m_computerName },
        { "cpuModel", &m_cpuModel },
        { "userName", &m_userName },
        { "fullUserName", &m_fullUserName },
        { "appVersion", &m_appVersion },
    };
    // Facts Linux lacks start from their defaults.
    NString::withUTF8String(kDefaultModel, m_model.value);
    m_model.source = FactSource::Given;
    m_appVersion.source = FactSource::Missing;
    for (const StringKey& entry : strings) {
        NResult result = section.readString(entry.key, *entry.fact);
        if (result.failed())
            return result;
    }

    Fact<NSmartPtr<NString>> version;
    NResult result = section.readString("osVersion", version);
    if (result.failed())
        return result;
    if (version.source == FactSource::Missing) {
        m_osVersion[0] = m_osVersion[1] = m_osVersion[2] = 0;
    } else if (version.source == FactSource::Given && !parseVersion(version.value, m_osVersion)) {
        return ScenarioSection::refuse(section.name() + ".osVersion", "expected \"major.minor.patch\"");
    }

    result = section.readInteger("processorCount", 1, 65536, m_processorCount);
    if (result.ok())
        result = section.readInteger("cpuMHz", 0, 1000000, m_cpuMHz);
    return result;
}

void DeviceFacts::answer(const StringFact& fact, bool (*real)(std::string&), NSmartPtr<NString>& out)
{
    out = nullptr;
    if (fact.source == FactSource::Given) {
        out = fact.value;
        return;
    }
    std::string text;
    if (fact.source == FactSource::Real && real && real(text))
        NString::withStdString(text, kNStringEncodingUTF8, out);
}

void DeviceFacts::platformUUID(NSmartPtr<NString>& out)
{
    answer(m_platformUUID, &realPlatformUUID, out);
}

void DeviceFacts::serialNumber(NSmartPtr<NString>& out)
{
    answer(m_serialNumber, &realSerialNumber, out);
}

void DeviceFacts::model(NSmartPtr<NString>& out)
{
    answer(m_model, nullptr, out);
}

void DeviceFacts::localHostName(NSmartPtr<NString>& out)
{
    answer(m_localHostName, &realLocalHostName, out);
}

void DeviceFacts::computerName(NSmartPtr<NString>& out)
{
    answer(m_computerName, &realComputerName, out);
}

void DeviceFacts::cpuModel(NSmartPtr<NString>& out)
{
    answer(m_cpuModel, &realCPUModel, out);
}

void DeviceFacts::userName(NSmartPtr<NString>& out)
{
    answer(m_userName, &realUserName, out);
}

void DeviceFacts::fullUserName(NSmartPtr<NString>& out)
{
    answer(m_fullUserName, &realFullUserName, out);
}

void DeviceFacts::appVersion(NSmartPtr<NString>& out)
{
    answer(m_appVersion, nullptr, out);
}

void DeviceFacts::osVersion(int32_t* major, int32_t* minor, int32_t* patch)
{
    if (major)
        *major = m_osVersion[0];
    if (minor)
        *minor = m_osVersion[1];
    if (patch)
        *patch = m_osVersion[2];
}

int32_t DeviceFacts::processorCount()
{
    if (m_processorCount.source == FactSource::Given)
        return int32_t(m_processorCount.value);
    return m_processorCount.source == FactSource::Missing ? 0 : realProcessorCount();
}

int32_t DeviceFacts::cpuMHz()
{
    if (m_cpuMHz.source == FactSource::Given)
        return int32_t(m_cpuMHz.value);
    return m_cpuMHz.source == FactSource::Missing ? 0 : realCPUMHz();
}

NResult DeviceFacts::processCPUTime(double* seconds)
{
    NResult fault = Faults::check("device.processTimes");
    if (fault.failed())
        return fault;
    std::function<NResult(double*)> source;
    {
        NMutexLocker locker(m_mutex);
        source = m_cpuTimeSource;
    }
    return source ? source(seconds) : systemProcessCPUTime(seconds);
}

void DeviceFacts::setProcessCPUTimeForTesting(std::function<NResult(double*)> source)
{
    NMutexLocker locker(m_mutex);
    m_cpuTimeSource = std::move(source);
}

bool DeviceFacts::realPlatformUUID(std::string& out)
{
    uint8_t digest[32];
    if (!hardwareDigest(digest))
        return false;
    digest[6] = uint8_t((digest[6] & 0x0F) | 0x40);
    digest[8] = uint8_t((digest[8] & 0x3F) | 0x80);
    out.clear();
    const size_t groups[] = { 4, 2, 2, 2, 6 };
    size_t offset = 0;
    for (size_t group : groups) {
        if (offset)
            out += '-';
        appendHex(out, digest + offset, group);
        offset += group;
    }
    return true;
}

bool DeviceFacts::realSerialNumber(std::string& out)
{
    uint8_t digest[32];
    if (!hardwareDigest(digest))
        return false;
    out = "VM";
    appendHex(out, digest + 16, 5);
    return true;
}

bool DeviceFacts::realLocalHostName(std::string& out)
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return false;
    out = name;
    out = out.substr(0, out.find('.'));
    return !out.empty();
}

bool DeviceFacts::realComputerName(std::string& out)
{
    std::string text;
    if (readSmallFile("/etc/machine-info", text) && environmentFileValue(text, "PRETTY_HOSTNAME", out)
        && !trimmed(out).empty())
        return true;
    return realLocalHostName(out);
}

bool DeviceFacts::realCPUModel(std::string& out)
{
    // x86 names the model "model name"; other processors use other lines.
    for (const char* key : { "model name", "Model", "cpu model", "Processor" }) {
        if (cpuInfoField(key, out))
            return true;
    }
    return false;
}

int32_t DeviceFacts::realCPUMHz()
{
    std::string text;
    if (!cpuInfoField("cpu MHz", text))
        return 0;
    double value = std::strtod(text.c_str(), nullptr);
    return value > 0 && value < 1e6 ? int32_t(value) : 0;
}

int32_t DeviceFacts::realProcessorCount()
{
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? int32_t(count) : 1;
}

bool DeviceFacts::realUserName(std::string& out)
{
    return passwordEntry(&out, nullptr) && !out.empty();
}

bool DeviceFacts::realFullUserName(std::string& out)
{
    std::string login;
    std::string comment;
    if (!passwordEntry(&login, &comment))
        return false;
    out = trimmed(comment.substr(0, comment.find(',')));
    if (out.empty())
        out = login;
    return !out.empty();
}

} // namespace vmac
