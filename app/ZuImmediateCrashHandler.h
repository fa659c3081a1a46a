#pragma once

#include <cstddef>
#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
class NDictionary;
class NString;
class ZuCrashReport;

// The path of the crash-report endpoint; the address before it is a
// deployment value (the build's ZU_CRASH_REPORT_ORIGIN).
constexpr char kZuCrashReportPath[] = "/misc/epic-fail";
// The boundary of the multipart form the report is posted in.
constexpr char kZuCrashReportBoundary[] = "0xKhTmLbOuNdArY";
// The first argument of a program run that posts a report: the program
// runs itself again with it and the address, the report on standard input.
constexpr char kZuCrashUploadOption[] = "--crash-upload";

// Told of every crash report before it is sent.
class ZuCrashHandlerDelegate : public MObject {
    N_INTERFACE(ZuCrashHandlerDelegate, MObject)
public:
    // Runs inside the crashed thread's signal handler, with every other
    // thread still running: only async-signal-safe calls are allowed here
    // (write, not NLog or malloc). `report` is the finished text.
    virtual void crashReportReady(const char* report, size_t length) = 0;
};

// Called with the finished report before it is sent, to append text of its
// own; runs inside the signal handler under the same rules as the delegate.
using ZuExtraLogsGenerator = void (*)(ZuCrashReport& report);

// Turns a fatal signal (SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP)
// or an uncaught C++ exception into a crash report and sends it to the
// crash-report endpoint at once: nothing is kept for the next launch.
//
// The signal handler runs on the crashed thread (on a 128 KiB alternate
// stack when that is the thread that set the handler up). Everything it
// needs is prepared at set-up, and it writes the report into memory set
// aside in advance, without allocation, stdio or locks of its own: the
// crashed thread may hold the allocator's or the logger's locks. Other
// threads are made to walk their own stacks by a real-time signal, each
// within a bounded wait. The report is not posted from the dying process
// either: the handler starts the program again with "--crash-upload URL"
// and the report on standard input, waits at most 10 s for it, and ends
// the process with status 1. It resets the six signals to their default
// action first, so a fault while the report is written ends the process.
//
// One shared instance, set up once on the main thread before any crash.
class ZuImmediateCrashHandler : public NObject {
    N_CLASS(ZuImmediateCrashHandler, NObject)
public:
    ZuImmediateCrashHandler();
    ~ZuImmediateCrashHandler() override;

    // Made on the first call and kept for the process's life.
    static ZuImmediateCrashHandler* sharedInstance();
    // The build's crash-report address: its origin and kZuCrashReportPath.
    static void crashReportURL(NSmartPtr<NString>& out);

    // Keeps the address (null or empty: reports are written, not sent),
    // prepares the report's fixed values, installs the signal handlers and
    // the handler of uncaught exceptions. Once per process.
    void setupCrashHandlerWithFacilityURL(NString* url);
    // The alternate signal stack, then the six signals in order, stopping at
    // the first failure; true when all six are installed.
    bool registerHandlerWithCallback();
    bool registerHandlerForSignal(int signal);
    void setExtraLogsGenerator(ZuExtraLogsGenerator generator);
    void setDelegate(ZuCrashHandlerDelegate* delegate);

    // Inside the signal handler: tells the delegate, then, when an address is
    // set, has the report posted and waits for that.
    void processCrashReport(const char* report, size_t length);
    // Posts a report to the address synchronously and writes the server's
    // answer to standard error; runs in the upload process. 0 when the
    // exchange completed, whatever the answer; else the client's failure.
    NResult sendCrashReport(NString* report);
    // The multipart body: one part per value (a string, or a number as its
    // decimal text), each with its Content-Disposition and a text/plain
    // UTF-8 Content-Type; a value of another kind gets an error line on
    // standard error and an empty part. Empty data for a null form or
    // boundary.
    static void generateFormData(NDictionary* formValues, NString* boundary, NSmartPtr<NData>& out);

    // Whether a program's arguments ask for an upload ("--crash-upload URL").
    static bool isCrashUploadCommand(int argc, char** argv);
    // The upload process: reads the report from standard input, posts it to
    // the address in argv[2] and answers the process's exit status.
    static int runCrashUpload(int argc, char** argv);

    // The version line: "%s (%s)" of the short version and the build, only
    // the build when there is no short version ("(null)" for a missing build).
    static void versionText(const char* shortVersion, const char* build, char* out, size_t size);
    // The system's name from the text of an os-release file (PRETTY_NAME,
    // else NAME, unquoted); false when it names none.
    static bool osNameFromRelease(const char* text, char* out, size_t size);

private:
    void prepareStaticValues();

    NSmartPtr<NString> m_reportFacilityURL;
    NSmartPtr<ZuCrashHandlerDelegate> m_delegate;
};
