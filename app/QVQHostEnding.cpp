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
