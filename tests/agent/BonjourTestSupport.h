#pragma once

// A scripted Bonjour publisher for the agent's tests: registered with the
// class factory ahead of any other, available only while a test says so,
// it records every service it is asked to announce as one line
// ("<type> <port> [<domain>][<name>] <TXT record in hex>") and reports the
// outcome the test chose when a publication is started.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/mac/NBonjourPublisher.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NOracle.h"

namespace bonjourtest {

class ScriptedPublication : public NBonjourPublication {
    N_CLASS(ScriptedPublication, NBonjourPublication)
public:
    ScriptedPublication() { ++s_alive; }
    ~ScriptedPublication() override { --s_alive; }
    NResult start() override
    {
        ++s_started;
        listeners.invoke(this, NResult { s_startResult.load() });
        return NResult {};
    }
    static inline std::atomic<int> s_started { 0 };
    // Publications not yet let go: an announcement lasts as long as its
    // publication.
    static inline std::atomic<int> s_alive { 0 };
    // The outcome reported to the listeners: 0 announced, negative failed.
    static inline std::atomic<int32_t> s_startResult { 0 };
};

class ScriptedPublisher : public NBonjourPublisher {
    N_CLASS(ScriptedPublisher, NBonjourPublisher)
public:
    bool isAvailable() override { return s_available.load(); }
    NResult publish(NString* domain, NString* type, NString* name, uint32_t, uint16_t port, NData* txtRecord,
        NSmartPtr<NBonjourPublication>& out) override
    {
        std::string record = txtRecord ? std::string(reinterpret_cast<const char*>(txtRecord->bytes()),
                                                      size_t(txtRecord->length()))
                                       : std::string();
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_published.push_back(type->stdString() + " " + std::to_string(port) + " [" + domain->stdString() + "]["
                + name->stdString() + "] " + NOracle::hex(reinterpret_cast<const uint8_t*>(record.data()), record.size()));
        }
        NSmartPtr<ScriptedPublication> made = NMakeObject<ScriptedPublication>();
        out = made.get();
        return NResult {};
    }

    static void install()
    {
        static bool installed = [] {
            NSmartPtr<NClassFactory> factory;
            NClassFactory::instance(factory);
            factory->registerClass(kClassName, NBonjourPublisher::kClassName,
                &NClassFactoryConstruct<ScriptedPublisher>, 0);
            return true;
        }();
        (void)installed;
    }
    static std::vector<std::string> published()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_published;
    }
    // What was announced since `before` entries.
    static std::vector<std::string> publishedSince(size_t before)
    {
        std::vector<std::string> all = published();
        all.erase(all.begin(), all.begin() + long(std::min(before, all.size())));
        return all;
    }

    static inline std::atomic<bool> s_available { false };
    static inline std::mutex s_mutex;
    static inline std::vector<std::string> s_published;
};

} // namespace bonjourtest
