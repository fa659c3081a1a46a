#include "app/QVQHostEnding.h"

#include <csignal>

QVQHostEnding QVQHostEnding::personQuit()
{
    QVQHostEnding ending;
    ending.text = "user initiated disconnect";
    return ending;
}

QVQHostEnding QVQHostEnding::signalled(int signalNumber)
{
    QVQHostEnding ending;
    switch (signalNumber) {
    case SIGTERM:
        ending.text = "host terminated by SIGTERM";
        break;
    case SIGHUP:
        ending.text = "host terminated by SIGHUP";
        break;
    default:
        ending.text = "host terminated by signal " + std::to_string(signalNumber);
        break;
    }
    return ending;
}

QVQHostEnding QVQHostEnding::desktopLost(const std::string& what)
{
    QVQHostEnding ending;
    ending.code = kNoUserLoggedOn;
    ending.text = "the desktop was lost: " + what + " went away";
    ending.message = "lost " + what + " (the person logged out, or its server ended): every session ended";
    ending.exitStatus = 1;
    return ending;
}
