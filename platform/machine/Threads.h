#pragma once

#include <functional>
#include <string>
#include <thread>

#include "ZuShared/object/NResult.h"

namespace vmac {

// Starts `body` on a new thread held by `out`, which must hold none. A thread
// the system cannot make (no memory for its stack, too many threads, or the
// fault point `point` armed) is an answer here, never an exception that ends
// the process: `out` stays empty, "no thread for <what>: <reason>" is logged,
// and the caller fails the operation that needed the thread.
//
// Every thread of the platform layer and above that is not an NThread starts
// through here, each place with a fault point of its own (platform/README.md).
[[nodiscard]] NResult startThread(const char* point, const std::string& what, std::function<void()> body,
    std::thread& out);

} // namespace vmac
