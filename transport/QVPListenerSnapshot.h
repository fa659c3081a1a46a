#pragma once

#include "ZuShared/thread/NSelectorListSnapshot.h"

// The transport's name for a listener list's snapshot.
template<typename Signature>
using QVPListenerSnapshot = NSelectorListSnapshot<Signature>;
