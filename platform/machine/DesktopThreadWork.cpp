#include "platform/machine/DesktopThreadWork.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vmac {

bool runOnDesktopThread(const std::function<void(std::function<void()>)>& post, std::function<void()> work,
    double seconds)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable condition;
        bool started = false;
        bool done = false;
        bool abandoned = false;
    };
    auto done = std::make_shared<Done>();
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    post([done, shared] {
        {
            std::lock_guard<std::mutex> lock(done->mutex);
            if (done->abandoned)
                return;
            done->started = true;
            done->condition.notify_all();
        }
        (*shared)();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->condition.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    if (!done->condition.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done->started; })) {
        done->abandoned = true;
        return false;
    }
    done->condition.wait(lock, [&] { return done->done; });
    return true;
}

} // namespace vmac
