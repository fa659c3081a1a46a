#include "ZuShared/http/NHTTPCookieManager.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/http/LibPSL.h"
#include "ZuShared/http/NHTTPCookie.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/LazyLibrary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NHTTPCookieManager"

N_REGISTER_CLASS_NAME(NHTTPCookieManager);

VMAC_LAZY_LIBRARY_DEFINE(LibPSL, N_LIBPSL_FUNCTIONS, "libpsl.so.5", "libpsl5")

namespace {

std::atomic<NHTTPCookieManager::Clock> gCookieClock { nullptr };

double cookieNow()
{
    NHTTPCookieManager::Clock clock = gCookieClock.load();
    return clock ? clock() : NDate::unixTimeNow();
}

// Every field is compared by its whole text: a zero character inside a
// path, a domain or a name is part of it, not its end.
std::string cookieLower(NString* text)
{
    std::string value = text ? text->encodedBytes() : std::string();
    for (char& c : value)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return value;
}

std::string cookieText(NString* text)
{
    return text ? text->encodedBytes() : std::string();
}

// An IPv4 or IPv6 literal: such hosts take no domain cookies.
bool cookieIsAddress(const std::string& host)
{
    if (host.find(':') != std::string::npos)
        return true;
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

// The public suffix list: the newer of Debian's file (kept current by the
// publicsuffix package) and the list built into libpsl, with the library's
// calls; a null list when there is neither or libpsl cannot be loaded.
// Loaded once, kept for the life of the process.
struct CookieSuffixList {
    const LibPSL* calls = nullptr;
    const psl_ctx_t* list = nullptr;
};

const CookieSuffixList& cookieSuffixList()
{
    static const CookieSuffixList loaded = [] {
        CookieSuffixList out;
        out.calls = vmac::LazyLibrarySharedOrLog<LibPSL>(kModule, nullptr,
            "no public suffix list, a cookie's Domain attribute is ignored");
        if (!out.calls)
            return out;
        out.list = out.calls->psl_latest(nullptr);
        if (!out.list)
            NLog(kModule, nullptr, 1, "no public suffix list: a cookie's Domain attribute is ignored");
        return out;
    }();
    return loaded;
}

// Whether a lower-case domain is one under which unrelated parties hold
// names ("com", "co.uk", "github.io"): a single label always is, whatever
// the list says.
bool cookieIsPublicSuffix(const std::string& domain)
{
    if (domain.find('.') == std::string::npos)
        return true;
    const CookieSuffixList& suffixes = cookieSuffixList();
    return suffixes.list && suffixes.calls->psl_is_public_suffix2(suffixes.list, domain.c_str(), PSL_TYPE_ANY) != 0;
}

// Whether public suffixes can be told apart from other domains at all.
bool cookieHasSuffixList()
{
    return cookieSuffixList().list != nullptr;
}

// RFC 6265 domain matching of a lower-case host against a lower-case domain.
bool cookieDomainMatches(const std::string& host, const std::string& domain)
{
    if (host == domain)
        return true;
    if (host.size() <= domain.size() || cookieIsAddress(host))
        return false;
    return host.compare(host.size() - domain.size(), domain.size(), domain) == 0
        && host[host.size() - domain.size() - 1] == '.';
}

// RFC 6265 path matching.
bool cookiePathMatches(const std::string& cookiePath, const std::string& requestPath)
{
    if (cookiePath == requestPath)
        return true;
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0)
        return false;
    return (!cookiePath.empty() && cookiePath.back() == '/') || requestPath[cookiePath.size()] == '/';
}

std::string cookieRequestPath(NString* path)
{
    std::string value = cookieText(path);
    if (value.empty() || value[0] != '/')
        return "/";
    return value;
}

} // namespace

NHTTPCookieManager::NHTTPCookieManager() = default;

NHTTPCookieManager::~NHTTPCookieManager() = default;

void NHTTPCookieManager::shared(NSmartPtr<NHTTPCookieManager>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

void NHTTPCookieManager::create(NSmartPtr<NHTTPCookieManager>& out)
{
    out = NSmartPtr<NHTTPCookieManager>(new NHTTPCookieManager());
}

void NHTTPCookieManager::setClock(Clock clock)
{
    gCookieClock.store(clock);
}

bool NHTTPCookieManager::setCookieNamesDomain(NString* value)
{
    std::string text = cookieLower(value);
    size_t at = text.find(';');
    while (at != std::string::npos) {
        size_t begin = text.find_first_not_of(" \t", at + 1);
        if (begin == std::string::npos)
            return false;
        if (text.compare(begin, 6, "domain") == 0) {
            size_t next = text.find_first_not_of(" \t", begin + 6);
            if (next != std::string::npos && text[next] == '=')
                return true;
        }
        at = text.find(';', begin);
    }
    return false;
}

bool NHTTPCookieManager::makeEntry(NHTTPCookie* cookie, const std::string& host, bool hostOnly, Entry& out)
{
    NSmartPtr<NString> domainText, pathText;
    cookie->domain(domainText);
    cookie->path(pathText);
    std::string domain = cookieLower(domainText);
    while (!domain.empty() && domain[0] == '.')
        domain.erase(0, 1);
    if (domain.empty())
        return false;
    // No host name holds a zero, and the public suffix list reads the
    // domain as a C string, which would judge only the part before it.
    if (domain.find('\0') != std::string::npos) {
        NLog(kModule, this, 2, "cookie for a domain with a zero character refused");
        return false;
    }
    if (!host.empty() && !cookieDomainMatches(host, domain)) {
        NLog(kModule, this, 2, "cookie for domain %s refused from host %s", domain.c_str(), host.c_str());
        return false;
    }
    // A host-only entry is the setting host's own: a domain of another name
    // came from a Domain attribute the caller did not see (text after a
    // zero character), and is judged as one.
    if (hostOnly && !host.empty() && domain != host)
        hostOnly = false;
    // Without the list any domain above the host may be a public suffix
    // ("co.uk"): a Domain attribute never widens the cookie past the host
    // that set it, which gets it back alone.
    if (!hostOnly && !cookieHasSuffixList()) {
        if (!host.empty() && domain != host)
            NLog(kModule, this, 2, "cookie for domain %s kept for host %s alone: no public suffix list",
                domain.c_str(), host.c_str());
        if (!host.empty())
            domain = host;
        hostOnly = true;
    }
    // Every HTTP client of the process shares the jar: a cookie for a
    // public suffix would go to every site under it. Only the suffix itself
    // may set one, and that one stays with it (RFC 6265, 5.3 step 5).
    if (!hostOnly && cookieIsPublicSuffix(domain)) {
        if (domain != host) {
            NLog(kModule, this, 2, "cookie for public suffix %s refused from host %s", domain.c_str(),
                host.empty() ? "(none)" : host.c_str());
            return false;
        }
        hostOnly = true;
    }
    out.cookie = cookie;
    out.domain = domain;
    out.hostOnly = hostOnly;
    out.path = cookieText(pathText);
    if (out.path.empty() || out.path[0] != '/')
        out.path = "/";
    out.secure = cookie->isSecure();
    NSmartPtr<NMutableDictionary> values;
    cookie->values(values);
    std::vector<std::string> names;
    NSmartPtr<NMutableArray> keys;
    if (values)
        values->allKeys(keys);
    for (uint64_t i = 0; keys && i < keys->count(); ++i)
        names.push_back(cookieText(NCast<NString>(keys->objectAtIndexNoRetain(i))));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        out.names += name + ";";
    // What the entry costs in every "Cookie" field it goes into, and in
    // the jar.
    size_t bytes = out.domain.size() + out.path.size();
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        NObject* key = keys->objectAtIndexNoRetain(i);
        NSmartPtr<NObject> value;
        values->objectForKey(key, value);
        bytes += cookieText(NCast<NString>(key)).size() + cookieText(NCast<NString>(value.get())).size();
    }
    if (bytes > kMostBytesPerCookie) {
        NLog(kModule, this, 2, "cookie of %zu bytes for domain %s refused: more than %zu", bytes, domain.c_str(),
            kMostBytesPerCookie);
        return false;
    }
    double now = cookieNow();
    out.expiry = -1;
    if (cookie->maxAge() >= 0) {
        out.expiry = now + cookie->maxAge();
    } else {
        NSmartPtr<NDate> expires;
        cookie->expires(expires);
        if (expires)
            out.expiry = expires->timeIntervalSince1970();
    }
    return true;
}

bool NHTTPCookieManager::addCookie(NHTTPCookie* cookie, NString* host, bool hostOnly)
{
    if (!cookie)
        return false;
    NMutexLocker locker(m_mutex);
    Entry entry;
    if (!makeEntry(cookie, cookieLower(host), hostOnly, entry))
        return false;
    bool expired = entry.expiry >= 0 && entry.expiry <= cookieNow();
    entry.lastAccess = ++m_accessCount;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->domain != entry.domain || it->hostOnly != entry.hostOnly || it->path != entry.path
            || it->names != entry.names)
            continue;
        if (expired)
            m_entries.erase(it);
        else
            *it = std::move(entry);
        return true;
    }
    if (expired)
        return true;
    std::string domain = entry.domain;
    m_entries.push_back(std::move(entry));
    removeExcess(domain);
    return true;
}

void NHTTPCookieManager::removeExcess(const std::string& domain)
{
    auto countOf = [this](const std::string& name) {
        return size_t(std::count_if(m_entries.begin(), m_entries.end(),
            [&name](const Entry& entry) { return entry.domain == name; }));
    };
    size_t inDomain = countOf(domain);
    if (inDomain <= kMostCookiesPerDomain && m_entries.size() <= kMostCookies)
        return;
    dropExpired();
    bool logged = false;
    for (inDomain = countOf(domain); inDomain > kMostCookiesPerDomain; --inDomain) {
        if (!logged)
            NLog(kModule, this, 3, "more than %zu cookies for domain %s: the least recently used go",
                kMostCookiesPerDomain, domain.c_str());
        logged = true;
        removeLeastRecent(&domain);
    }
    if (m_entries.size() > kMostCookies)
        NLog(kModule, this, 3, "more than %zu cookies: the least recently used go", kMostCookies);
    while (m_entries.size() > kMostCookies)
        removeLeastRecent(nullptr);
}

void NHTTPCookieManager::removeLeastRecent(const std::string* domain)
{
    auto oldest = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (domain && it->domain != *domain)
            continue;
        if (oldest == m_entries.end() || it->lastAccess < oldest->lastAccess)
            oldest = it;
    }
    if (oldest != m_entries.end())
        m_entries.erase(oldest);
}

bool NHTTPCookieManager::addCookie(NHTTPCookie* cookie)
{
    return addCookie(cookie, nullptr, false);
}

void NHTTPCookieManager::dropExpired()
{
    double now = cookieNow();
    std::erase_if(m_entries, [now](const Entry& entry) { return entry.expiry >= 0 && entry.expiry <= now; });
}

bool NHTTPCookieManager::matches(const Entry& entry, const std::string& host, const std::string& path,
    bool secure) const
{
    if (entry.secure && !secure)
        return false;
    bool domainOK = entry.hostOnly ? host == entry.domain : cookieDomainMatches(host, entry.domain);
    return domainOK && cookiePathMatches(entry.path, path);
}

void NHTTPCookieManager::cookieFor(NString* host, NString* path, bool secure, NSmartPtr<NHTTPCookie>& out)
{
    out = nullptr;
    if (!host || !path)
        return;
    NMutexLocker locker(m_mutex);
    dropExpired();
    std::string hostText = cookieLower(host);
    std::string pathText = cookieRequestPath(path);
    for (Entry& entry : m_entries) {
        if (matches(entry, hostText, pathText, secure)) {
            entry.lastAccess = ++m_accessCount;
            out = entry.cookie;
            return;
        }
    }
}

void NHTTPCookieManager::cookieHeaderFor(NString* host, NString* path, bool secure, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!host || !path)
        return;
    NMutexLocker locker(m_mutex);
    dropExpired();
    std::string hostText = cookieLower(host);
    std::string pathText = cookieRequestPath(path);
    std::vector<const Entry*> found;
    for (Entry& entry : m_entries) {
        if (!matches(entry, hostText, pathText, secure))
            continue;
        entry.lastAccess = ++m_accessCount;
        found.push_back(&entry);
    }
    std::stable_sort(found.begin(), found.end(),
        [](const Entry* a, const Entry* b) { return a->path.size() > b->path.size(); });
    std::string header;
    for (const Entry* entry : found) {
        NSmartPtr<NMutableDictionary> values;
        entry->cookie->values(values);
        NSmartPtr<NMutableArray> keys;
        if (values)
            values->allKeys(keys);
        for (uint64_t i = 0; keys && i < keys->count(); ++i) {
            NObject* key = keys->objectAtIndexNoRetain(i);
            NSmartPtr<NObject> value;
            values->objectForKey(key, value);
            if (!header.empty())
                header += "; ";
            header += cookieText(NCast<NString>(key));
            header += "=";
            header += cookieText(NCast<NString>(value.get()));
        }
    }
    if (!header.empty())
        NString::withBytes(header.data(), header.size(), kNStringEncodingUTF8, out);
}

void NHTTPCookieManager::cookies(NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    NMutexLocker locker(m_mutex);
    for (const Entry& entry : m_entries)
        out->addObject(entry.cookie);
}

void NHTTPCookieManager::removeAllCookies()
{
    NMutexLocker locker(m_mutex);
    m_entries.clear();
}
