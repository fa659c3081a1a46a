#include "ZuShared/system/NFSChangeNotificator.h"

#include "ZuShared/text/NString.h"

NFSChangeNotificator::~NFSChangeNotificator() = default;

void NFSChangeNotificator::setPath(NString* path)
{
    m_path = path;
}
