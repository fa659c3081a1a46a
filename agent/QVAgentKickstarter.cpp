#include "agent/QVAgentKickstarter.h"

QVAgentKickstarter::QVAgentKickstarter() = default;

QVAgentKickstarter::~QVAgentKickstarter() = default;
