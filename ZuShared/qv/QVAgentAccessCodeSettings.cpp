#include "ZuShared/qv/QVAgentAccessCodeSettings.h"

bool QVAgentAccessCodeSettings::hasExpiredAt(double now) const
{
    if (m_expirationTimeout < 1)
        return false;
    return now - m_lastUpdateTS > double(m_expirationTimeout);
}
