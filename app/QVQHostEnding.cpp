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
    // The person at the terminal sees why the host went, not only the log.
    const char* name = signalNumber == SIGTERM ? "SIGTERM" : signalNumber == SIGHUP ? "SIGHUP" : nullptr;
    ending.message = "ended by " + (name ? std::string(name) : "signal " + std::to_string(signalNumber))
        + ": every viewer was told why";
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
