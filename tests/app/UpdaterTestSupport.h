#pragma once

// What the updater's tests share: a user interface that records what the
// updater asks of it, the loopback feed server (tests/app/peers/
// appcast_server.py, Python's http.server) with its request log read back,
// and feed documents.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/text/NString.h"
#include "app/NUpdaterUIController.h"
#include "tests/ZuShared/net/TLSPeerSupport.h"
#include "tests/support/TestTemporaryPath.h"

namespace updatertest {

inline std::string text(NString* string)
{
    return string ? string->stdString() : std::string("<null>");
}

inline NSmartPtr<NString> str(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

// Every call as one line, in order; progress and notes apart.
class RecordingUI : public NUpdaterUIController {
    N_CLASS(RecordingUI, NUpdaterUIController)
public:
    void show() override { calls.push_back("show"); }
    void reset() override { calls.push_back("reset"); }
    void showError(int32_t code, bool manual) override
    {
        calls.push_back("error " + std::to_string(code) + (manual ? " manual" : ""));
    }
    void showChecking() override { calls.push_back("checking"); }
    void showUpToDate(NString* version) override { calls.push_back("up to date " + text(version)); }
    void showDownloading() override { calls.push_back("downloading"); }
    void setProgress(uint64_t received, uint64_t expected) override { progress.emplace_back(received, expected); }
    void showReadyToInstall(bool automatic) override { calls.push_back(automatic ? "ready automatic" : "ready"); }
    void showUpdateAvailable(NString* newVersion, NString* currentVersion, bool download) override
    {
        calls.push_back(
            "available " + text(newVersion) + " over " + text(currentVersion) + (download ? " download" : ""));
    }
    void showUpdateAvailableSimple(NString* newVersion, NString* currentVersion) override
    {
        calls.push_back("simple " + text(newVersion) + " over " + text(currentVersion));
    }
    void setReleaseNotes(NString* html) override { notes.push_back(text(html)); }
    void openURL(NString* address) override { opened.push_back(text(address)); }
    void setSkippedVersion(int32_t build) override
    {
        skipped = build;
        calls.push_back("skip " + std::to_string(build));
    }
    int32_t skippedVersion() override { return skipped; }
    void setManualUpdateAllowed(bool) override { }

    std::vector<std::string> calls;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::vector<std::string> notes;
    std::vector<std::string> opened;
    int32_t skipped = 0;
};

inline std::string serverScript()
{
    if (const char* source = std::getenv("ZU_SOURCE_DIR"))
        return std::string(source) + "/tests/app/peers/appcast_server.py";
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/peers/appcast_server.py";
}

// The feed server in its own process group on a free port, serving the
// files of a temporary folder; stopped by its process id.
class FeedServer {
public:
    ~FeedServer()
    {
        m_peer.stop();
        if (!m_folder.empty())
            (void)std::system(("rm -rf '" + m_folder + "'").c_str());
    }

    bool start()
    {
        std::string pattern = testpath::temporaryPattern("zu-appcast");
        if (!mkdtemp(pattern.data()))
            return false;
        m_folder = pattern;
        mkdir((m_folder + "/files").c_str(), 0700);
        if (!m_peer.pickPort())
            return false;
        if (!m_peer.start(
                { "/usr/bin/python3", serverScript(), std::to_string(m_peer.port()), m_folder + "/files", logPath() },
                m_folder + "/server.out"))
            return false;
        return m_peer.waitForPort();
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_peer.port()) + "/" + path;
    }
    std::string folder() const { return m_folder; }
    std::string logPath() const { return m_folder + "/requests.jsonl"; }

    void put(const std::string& name, const std::string& body) const
    {
        std::ofstream file(m_folder + "/files/" + name, std::ios::binary | std::ios::trunc);
        file << body;
    }

    // Every request logged so far: {"path", "query": {key: [values]}}.
    std::vector<NSmartPtr<NDictionary>> requests() const
    {
        std::vector<NSmartPtr<NDictionary>> out;
        std::ifstream log(logPath());
        std::string line;
        while (std::getline(log, line)) {
            NSmartPtr<NObject> object;
            if (NJSON::parse(str(line), object).m_code == 0)
                if (NDictionary* dictionary = NCast<NDictionary>(object.get()))
                    out.emplace_back(dictionary);
        }
        return out;
    }

    // The values urllib.parse read for a key of the request's query; one
    // value "<none>" when the key is absent.
    static std::vector<std::string> query(NDictionary* request, const char* key)
    {
        NSmartPtr<NDictionary> query;
        request->getDictionary(str("query"), query);
        NSmartPtr<NArray> values;
        if (query)
            query->getArray(str(key), values);
        if (!values)
            return { "<none>" };
        std::vector<std::string> out;
        for (uint64_t i = 0; i < values->count(); ++i)
            out.push_back(text(NCast<NString>(values->objectAtIndexNoRetain(i))));
        return out;
    }

private:
    tlspeer::Peer m_peer;
    std::string m_folder;
};

// An appcast feed of one item; `enclosure` holds the enclosure's
// attributes, `itemExtra` more elements of the item.
inline std::string feed(const std::string& enclosure, const std::string& itemExtra = "")
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<rss version=\"2.0\" xmlns:sparkle=\"https://updates.zu.invalid/xml-namespaces/appcast\">\n"
           " <channel>\n  <title>Zu Host</title>\n  <item>\n   <title>Version 2.0</title>\n"
        + itemExtra + "   <enclosure " + enclosure
        + " type=\"application/octet-stream\"/>\n  </item>\n </channel>\n</rss>\n";
}

} // namespace updatertest
