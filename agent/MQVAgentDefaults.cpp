#include "agent/MQVAgentDefaults.h"

#include "ZuShared/collections/NMutableDictionary.h"

MQVAgentDefaults::~MQVAgentDefaults() = default;
