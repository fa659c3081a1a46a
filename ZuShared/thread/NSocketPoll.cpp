#include "ZuShared/thread/NSocketPoll.h"

#include "ZuShared/thread/NSocketPollEpoll.h"

void NSocketPoll::newInstance(NSmartPtr<NSocketPoll>& out)
{
    // FIXME: comes from the class factory under "NSocketPoll" once it exists.
    NSmartPtr<NSocketPollEpoll> poller;
    NSocketPollEpoll::create(poller);
    out = poller.get();
}
