#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

// Where the system's objects meet the platform, and the one path from any
// thread to the main thread.

// Runs the selector (its arguments already bound) on the main thread. On the
// main thread with `waitUntilDone` it runs before this returns; otherwise it
// is queued behind earlier calls and runs on a later turn of the main loop,
// and a caller on another thread with `waitUntilDone` blocks until it has run.
void NPerformOnMainThread(NSmartPtr<NSelector> selector, bool waitUntilDone);

// Runs the selector once on the main thread after `seconds`. From another
// thread the delay starts when the main thread takes the request. A pending
// call cannot be cancelled: whoever must cancel keeps its own state and
// ignores a call that is no longer wanted.
void NPerformAfterDelay(NSmartPtr<NSelector> selector, double seconds);

// Calls the selector (nothing for null). Thread bodies run through it; there
// is no platform autorelease pool to set up on this system.
void NInvokeInAutoreleasePool(NSelector* selector);

// The platform counterpart of an object (its nativeObject); there are no
// platform objects on this system, so it is always null.
void* NNativeFromObject(NObject* object);
