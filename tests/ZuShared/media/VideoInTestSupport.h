#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NVideoIn.h"
#include "ZuShared/text/NString.h"

inline NSmartPtr<NMediaType> videoInTestType(int32_t subType)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createVideo(subType, type);
    return type;
}

// The sample's attachment under `key`, or null.
inline NSmartPtr<NObject> videoInAttachment(NMediaSample* sample, const char* key)
{
    NSmartPtr<NDictionary> attachments;
    sample->copyAttachments(attachments);
    NSmartPtr<NObject> value;
    if (attachments) {
        NSmartPtr<NString> name;
        NString::withUTF8String(key, name);
        attachments->objectForKey(name, value);
    }
    return value;
}

// Listens to a video source: counts the sample-available calls (and the
// threads they came on), records every failure and, when asked, pulls the
// newest frame from inside the callback.
class VideoInListener : public NObject {
    N_CLASS(VideoInListener, NObject)
public:
    struct Failure {
        int32_t code;
        std::string message;
    };

    void attach(NVideoIn* source)
    {
        source->addSampleListener(this, &VideoInListener::onSample);
        source->addFailureListener(this, &VideoInListener::onFailure);
    }

    void onSample(NVideoIn* source)
    {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        NSmartPtr<NMediaSample> pulled;
        if (pullInCallback) {
            bool flag = false;
            EXPECT_EQ(source->copyLatestSample(pulled, flag).m_code, 0);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_samples;
        m_threads.push_back(name);
        if (pulled)
            m_pulled.push_back(pulled);
        m_changed.notify_all();
    }

    void onFailure(NVideoIn*, int32_t code, NString* message)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failures.push_back({ code, message ? message->stdString() : std::string() });
        m_changed.notify_all();
    }

    // Every caller expects the samples to come; the limit only catches a
    // capture that hangs (a 4K first frame took over 5 s on a machine
    // running four times as many jobs as it has cores).
    bool waitForSamples(size_t count, int seconds = 60)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_samples >= count; });
    }
    size_t samples()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples;
    }
    std::vector<std::string> threads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }
    std::vector<NSmartPtr<NMediaSample>> pulled()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pulled;
    }
    std::vector<Failure> failures()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failures;
    }

    bool pullInCallback = false;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_samples = 0;
    std::vector<std::string> m_threads;
    std::vector<NSmartPtr<NMediaSample>> m_pulled;
    std::vector<Failure> m_failures;
};

// A one-shot gate that holds a serial queue: the block waits until open().
struct QueueGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool isOpen = false;

    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait_for(lock, std::chrono::seconds(5), [&] { return isOpen; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        isOpen = true;
        opened.notify_all();
    }
};
