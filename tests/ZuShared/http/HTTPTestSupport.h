#pragma once

#include <utility>

#include "ZuShared/object/NSmartPtr.h"

// What a getter hands out through its out-parameter, as a value, so a test
// can compare it in one expression:
//     EXPECT_EQ(text(httpGot(node, &NMIMENode::name)), "report");
//     httpGot(header, &NHTTPHeader::value, NSTR("Host"))
template<typename T, typename Owner, typename Holder>
NSmartPtr<T> httpGot(const Holder& holder, void (Owner::*getter)(NSmartPtr<T>&) const)
{
    NSmartPtr<T> out;
    const Owner* owner = &*holder;
    (owner->*getter)(out);
    return out;
}

template<typename T, typename Owner, typename Holder, typename Parameter, typename Argument>
NSmartPtr<T> httpGot(const Holder& holder, void (Owner::*getter)(Parameter, NSmartPtr<T>&) const,
    Argument&& argument)
{
    NSmartPtr<T> out;
    const Owner* owner = &*holder;
    (owner->*getter)(std::forward<Argument>(argument), out);
    return out;
}
