#include "app/ZuImmediateCrashHandler.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <string>
#include <typeinfo>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NEnumerator.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NHTTPConnection.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/http/NHTTPSimpleConnection.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputStdErr.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "app/ZuCrashReport.h"
#include "app/ZuCrashThreads.h"
#include "app/ZuLocalTimeTable.h"
#include "app/ZuStackWalker.h"

#define kModule "CrashHandler"

// The bundle's facts and the crash-report origin come from the build.
#ifndef ZU_APP_IDENTIFIER
#define ZU_APP_IDENTIFIER "org.zu.host"
#endif
#ifndef ZU_APP_SHORT_VERSION
#define ZU_APP_SHORT_VERSION "0.0.0"
#endif
#ifndef ZU_APP_BUILD
#define ZU_APP_BUILD "0"
#endif
#ifndef ZU_CRASH_REPORT_ORIGIN
#define ZU_CRASH_REPORT_ORIGIN "https://crashes.zu.invalid"
#endif

extern char** environ;

namespace {

constexpr int kCrashSignals[] = { SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP };
constexpr size_t kCrashAltStackSize = 0x20000;
// A report of a few hundred threads fits; a longer one is cut.
constexpr size_t kCrashReportCapacity = 2u << 20;
// The upload process refuses more than this on its standard input.
constexpr size_t kCrashUploadMaxReport = 4u << 20;
// How long the dying process lives after the crash, upload included.
constexpr int64_t kCrashUploadWaitNanoseconds = 10'000'000'000;
// The upload's own time limit, under the wait above, so that it can still
// write what became of the request.
constexpr double kCrashUploadTimeoutSeconds = 8;
// If writing the report hangs all the same (a lock the dynamic loader holds
// for a thread that cannot go on), the default action of SIGALRM ends it.
constexpr unsigned kCrashWatchdogSeconds = 15;
// Local times ahead for ten years.
constexpr int32_t kCrashTimeTableDays = 3660;
// Other threads are asked for their backtraces with this real-time signal.
constexpr int kCrashThreadSignalOffset = 7;

// The values the signal handler reads, prepared at set-up.
alignas(16) char s_crashAltStack[kCrashAltStackSize];
char s_crashReportText[kCrashReportCapacity];
char s_crashURL[2048];
char s_crashVersion[256];
char s_crashIdentifier[256];
char s_crashExecutable[1024];
char s_crashOSName[256];
bool s_crashHasExecutable = false;
bool s_crashHasOSName = false;
ZuLocalTimeTable s_crashTimes;
ZuCrashBinaryImage s_crashImage;
int s_crashThreadSignal = 0;
std::atomic<ZuExtraLogsGenerator> s_crashGenerator { nullptr };
std::atomic<ZuCrashHandlerDelegate*> s_crashDelegate { nullptr };
// The exception values, set by the terminate handler before it raises SIGTRAP.
char s_crashExceptionName[1024];
char s_crashExceptionReason[4096];
std::atomic<bool> s_crashHasException { false };
// The thread that writes the report; 0 before a crash.
std::atomic<pid_t> s_crashingThread { 0 };
// When the crashed process stops waiting for its report to be posted: 10 s
// after the crash (monotonic nanoseconds; 0 before a crash).
std::atomic<int64_t> s_crashDeadline { 0 };

int64_t crashMonotonicNow()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void crashSleep(int64_t nanoseconds)
{
    timespec pause { time_t(nanoseconds / 1'000'000'000), long(nanoseconds % 1'000'000'000) };
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void crashWriteAll(int fd, const char* text, size_t length)
{
    while (length) {
        ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        length -= size_t(written);
    }
}

// A console line from the signal handler: the text of a report written on
// the stack, then a line feed.
void crashConsoleLine(ZuCrashReport& line)
{
    line.appendChar('\n');
    crashWriteAll(STDERR_FILENO, line.text(), line.length());
}

// A console line outside the signal handler.
void crashConsole(const char* format, ...) __attribute__((format(printf, 1, 2)));
void crashConsole(const char* format, ...)
{
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(text, sizeof text - 1, format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    size_t size = size_t(length) < sizeof text - 1 ? size_t(length) : sizeof text - 2;
    text[size++] = '\n';
    crashWriteAll(STDERR_FILENO, text, size);
}

void crashCopy(char* out, size_t size, const char* text)
{
    if (!size)
        return;
    size_t i = 0;
    for (; text && text[i] && i + 1 < size; ++i)
        out[i] = text[i];
    out[i] = 0;
}

// The command name of a process from /proc; false when it cannot be read.
bool crashCommandName(pid_t pid, char* out, size_t size)
{
    char path[48];
    ZuCrashReport text(path, sizeof path);
    text.append("/proc/");
    text.appendDecimal(pid);
    text.append("/comm");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n;
    do {
        n = read(fd, out, size - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0)
        return false;
    size_t length = size_t(n);
    if (out[length - 1] == '\n')
        --length;
    out[length] = 0;
    return true;
}

void crashWriteReport(ZuCrashReport& report, int signal, siginfo_t* info, ucontext_t* context, int64_t deadline)
{
    ZuCrashProcessFacts facts;
    char name[64];
    char parentName[64];
    facts.pid = getpid();
    facts.name = crashCommandName(facts.pid, name, sizeof name) ? name : nullptr;
    facts.path = s_crashHasExecutable ? s_crashExecutable : nullptr;
    facts.identifier = s_crashIdentifier[0] ? s_crashIdentifier : nullptr;
    facts.version = s_crashVersion;
    facts.parentPid = getppid();
    facts.parentName = crashCommandName(facts.parentPid, parentName, sizeof parentName) ? parentName : nullptr;
    report.appendProcessBlock(facts);

    timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
        char dateTime[ZuLocalTimeTable::kFormattedSize];
        ZuLocalTimeTable::format(now.tv_sec, s_crashTimes.offsetAt(now.tv_sec), dateTime);
        report.appendDateBlock(dateTime, s_crashHasOSName ? s_crashOSName : nullptr);
    }
    if (s_crashHasException.load())
        report.appendExceptionBlock(s_crashExceptionName, s_crashExceptionReason);
    // Signals sent by a process (si_code 0 or below) carry its id where a
    // fault carries the address.
    uint64_t faultAddress = info && info->si_code > 0 ? uint64_t(uintptr_t(info->si_addr)) : 0;
    report.appendExceptionType(signal, info ? info->si_code : 0, faultAddress);
    report.appendRegisters(context->uc_mcontext);
    ZuCrashThreads::appendBacktraces(report, context->uc_mcontext, s_crashThreadSignal, deadline);
    report.appendBinaryImages(s_crashImage);
    if (ZuExtraLogsGenerator generator = s_crashGenerator.load())
        generator(report);
}

void crashResetSignals()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : kCrashSignals)
        sigaction(signal, &action, nullptr);
    sigaction(SIGALRM, &action, nullptr);
}

// A console line from the signal handler naming a failed call and errno.
void crashConsoleFailure(const char* what, int error)
{
    char text[128];
    ZuCrashReport line(text, sizeof text);
    line.append("[CrashHandler] error: report not sent: ");
    line.append(what);
    line.append(" failed (");
    line.appendDecimal(error);
    line.append(").");
    crashConsoleLine(line);
}

// Runs the program again as the upload process with the report on its
// standard input, and waits for it until the deadline; then it is killed.
void crashRunUpload(const char* report, size_t length, int64_t deadline)
{
    // A memory file holds the whole report before the child starts, so
    // nothing here waits for a reader.
    int input = int(syscall(SYS_memfd_create, "crash-report", MFD_CLOEXEC));
    if (input < 0) {
        crashConsoleFailure("memfd_create", errno);
        return;
    }
    crashWriteAll(input, report, length);
    lseek(input, 0, SEEK_SET);
    // _Fork runs no fork handlers: those take the allocator's locks, which
    // the crashed thread may hold.
    pid_t child = _Fork();
    if (child < 0) {
        crashConsoleFailure("fork", errno);
        close(input);
        return;
    }
    if (child == 0) {
        // dup2 onto itself would keep the close-on-exec flag.
        if (input == STDIN_FILENO)
            fcntl(input, F_SETFD, 0);
        else
            dup2(input, STDIN_FILENO);
        syscall(SYS_close_range, 3u, ~0u, 0u);
        // The crash signal is blocked while its handler runs; the upload
        // starts with no signal blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        char* arguments[] = { const_cast<char*>(s_crashHasExecutable ? s_crashExecutable : "/proc/self/exe"),
            const_cast<char*>(kZuCrashUploadOption), s_crashURL, nullptr };
        execve("/proc/self/exe", arguments, environ);
        if (s_crashHasExecutable)
            execve(s_crashExecutable, arguments, environ);
        _exit(127);
    }
    close(input);
    for (;;) {
        pid_t ended = waitpid(child, nullptr, WNOHANG);
        if (ended == child || (ended < 0 && errno != EINTR))
            return;
        if (crashMonotonicNow() >= deadline)
            break;
        crashSleep(5'000'000);
    }
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void crashSignalHandler(int signal, siginfo_t* info, void* context)
{
    int64_t deadline = crashMonotonicNow() + kCrashUploadWaitNanoseconds;
    pid_t self = pid_t(syscall(SYS_gettid));
    pid_t expected = 0;
    if (!s_crashingThread.compare_exchange_strong(expected, self)) {
        // A fault while this thread writes the report: the default action
        // ends the process when the faulting instruction runs again.
        if (expected == self) {
            crashResetSignals();
            return;
        }
        // Another thread is writing the report and will end the process.
        for (;;)
            pause();
    }
    s_crashDeadline.store(deadline);
    char lineText[128];
    ZuCrashReport line(lineText, sizeof lineText);
    line.append("[CrashHandler] catched fatal signal: ");
    line.appendDecimal(signal);
    line.appendChar('.');
    crashConsoleLine(line);

    crashResetSignals();
    alarm(kCrashWatchdogSeconds);

    line.clear();
    line.append("[CrashHandler] signal ");
    line.appendDecimal(signal);
    line.append(", generating report.");
    crashConsoleLine(line);

    ZuCrashReport report(s_crashReportText, sizeof s_crashReportText);
    crashWriteReport(report, signal, info, static_cast<ucontext_t*>(context), deadline);
    ZuImmediateCrashHandler::sharedInstance()->processCrashReport(report.text(), report.length());
    _exit(1);
}

// The addresses of the current call stack, as a list's description.
std::string crashCallStackDescription()
{
    ucontext_t context {};
    if (getcontext(&context) != 0)
        return "()";
    ZuStackWalker walker(context.uc_mcontext);
    std::string text = "(";
    const char* separator = "\n    ";
    while (walker.step() == kZuStackWalkerSuccess) {
        uint64_t address = 0;
        if (walker.registerValue(REG_RIP, address) != kZuStackWalkerSuccess)
            break;
        text += separator;
        text += std::to_string(address);
        separator = ",\n    ";
    }
    text += "\n)";
    return text;
}

std::string crashDemangled(const char* name)
{
    if (!name)
        return "(null)";
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && demangled ? demangled : name;
    std::free(demangled);
    return text;
}

// An exception that nothing caught: its type and message become the
// report's exception values, then SIGTRAP writes the report.
[[noreturn]] void crashTerminateHandler()
{
    std::exception_ptr current = std::current_exception();
    if (!current)
        std::abort();
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string name = crashDemangled(type ? type->name() : nullptr);
    std::string reason = "(null)";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& exception) {
        reason = exception.what();
    } catch (...) {
    }
    crashConsole("[CrashHandler] exception: %s, %s, %s", name.c_str(), reason.c_str(),
        crashCallStackDescription().c_str());
    crashCopy(s_crashExceptionName, sizeof s_crashExceptionName, name.c_str());
    crashCopy(s_crashExceptionReason, sizeof s_crashExceptionReason, reason.c_str());
    s_crashHasException.store(true);
    raise(SIGTRAP);
    std::abort();
}

int crashImageCallback(dl_phdr_info* info, size_t, void* data)
{
    // The first object reported is the main program.
    auto* image = static_cast<ZuCrashBinaryImage*>(data);
    const ElfW(Phdr)* first = nullptr;
    uint64_t codeEnd = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD)
            continue;
        if (!first)
            first = &header;
        if ((header.p_flags & PF_X) && header.p_vaddr + header.p_memsz > codeEnd)
            codeEnd = header.p_vaddr + header.p_memsz;
    }
    if (!first || !codeEnd)
        return 1;
    // The file's first byte, its ELF header, is where the image is loaded.
    uint64_t start = info->dlpi_addr + first->p_vaddr - first->p_offset;
    unsigned char ident[EI_NIDENT];
    if (!ZuSafeRead(start, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0
        || (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64)
        || (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB))
        return 1;
    image->start = start;
    image->end = info->dlpi_addr + codeEnd - 1;
    return 1;
}

bool crashReadFile(const char* path, std::string& out)
{
    FILE* file = std::fopen(path, "re");
    if (!file)
        return false;
    char buffer[4096];
    size_t n;
    out.clear();
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && out.size() < (1u << 20))
        out.append(buffer, n);
    std::fclose(file);
    return true;
}

// The decimal text of a number, as a form value carries it.
std::string crashNumberText(NNumber* number)
{
    char text[64];
    std::to_chars_result end {};
    if (number->type() == NNumber::kBool)
        return number->boolValue() ? "1" : "0";
    if (number->type() == NNumber::kUInt64)
        end = std::to_chars(text, text + sizeof text, number->uint64Value());
    else if (number->isInteger())
        end = std::to_chars(text, text + sizeof text, number->int64Value());
    else if (number->type() == NNumber::kFloat)
        end = std::to_chars(text, text + sizeof text, number->floatValue());
    else
        end = std::to_chars(text, text + sizeof text, number->doubleValue());
    return std::string(text, end.ptr);
}

void crashAppendText(NMutableData* data, const std::string& text)
{
    data->appendBytes(text.data(), text.size());
}

std::string crashUTF8(NObject* object)
{
    if (!object)
        return "(null)";
    if (NString* string = NCast<NString>(object))
        return string->stdString();
    NSmartPtr<NString> description;
    object->description(description);
    return description ? description->stdString() : std::string("(null)");
}

// Replaces every byte that does not begin a well-formed UTF-8 sequence with
// U+FFFD, so that the text decodes and its valid parts stay as they are.
void crashRepairUTF8(std::string& text)
{
    std::string repaired;
    repaired.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        if (lead < 0x80)
            length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4;
        bool valid = length && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            // The second byte's range excludes overlong forms, surrogates and
            // code points above U+10FFFF.
            unsigned char low = k == 1 && lead == 0xE0 ? 0xA0 : k == 1 && lead == 0xF0 ? 0x90 : 0x80;
            unsigned char high = k == 1 && lead == 0xED ? 0x9F : k == 1 && lead == 0xF4 ? 0x8F : 0xBF;
            valid = next >= low && next <= high;
        }
        if (valid) {
            repaired.append(text, i, length);
            i += length;
        } else {
            repaired += "\xEF\xBF\xBD";
            ++i;
        }
    }
    text.swap(repaired);
}

} // namespace

ZuImmediateCrashHandler::ZuImmediateCrashHandler() = default;

ZuImmediateCrashHandler::~ZuImmediateCrashHandler() = default;

ZuImmediateCrashHandler* ZuImmediateCrashHandler::sharedInstance()
{
    static ZuImmediateCrashHandler* shared = [] {
        auto* handler = new ZuImmediateCrashHandler();
        handler->retain();
        return handler;
    }();
    return shared;
}

void ZuImmediateCrashHandler::crashReportURL(NSmartPtr<NString>& out)
{
    std::string address = ZU_CRASH_REPORT_ORIGIN;
    address += kZuCrashReportPath;
    NString::withCString(address.c_str(), out);
}

void ZuImmediateCrashHandler::setupCrashHandlerWithFacilityURL(NString* url)
{
    m_reportFacilityURL = url;
    std::string address = url ? url->stdString() : std::string();
    if (address.size() >= sizeof s_crashURL) {
        crashConsole("[CrashHandler] error: report address of %zu bytes refused.", address.size());
        address.clear();
    }
    crashCopy(s_crashURL, sizeof s_crashURL, address.c_str());
    prepareStaticValues();
    (void)registerHandlerWithCallback();
    std::set_terminate(crashTerminateHandler);
}

void ZuImmediateCrashHandler::prepareStaticValues()
{
    versionText(ZU_APP_SHORT_VERSION, ZU_APP_BUILD, s_crashVersion, sizeof s_crashVersion);
    crashCopy(s_crashIdentifier, sizeof s_crashIdentifier, ZU_APP_IDENTIFIER);
    ssize_t length = readlink("/proc/self/exe", s_crashExecutable, sizeof s_crashExecutable - 1);
    s_crashHasExecutable = length > 0 && size_t(length) < sizeof s_crashExecutable - 1;
    s_crashExecutable[s_crashHasExecutable ? size_t(length) : 0] = 0;

    std::string release;
    s_crashHasOSName = (crashReadFile("/etc/os-release", release) || crashReadFile("/usr/lib/os-release", release))
        && osNameFromRelease(release.c_str(), s_crashOSName, sizeof s_crashOSName);

    s_crashTimes.prepare(int64_t(time(nullptr)), kCrashTimeTableDays);
    s_crashImage = ZuCrashBinaryImage {};
    dl_iterate_phdr(crashImageCallback, &s_crashImage);
    s_crashImage.path = s_crashHasExecutable ? s_crashExecutable : nullptr;
    s_crashThreadSignal = SIGRTMIN + kCrashThreadSignalOffset;
}

bool ZuImmediateCrashHandler::registerHandlerWithCallback()
{
    stack_t stack {};
    stack.ss_sp = s_crashAltStack;
    stack.ss_size = sizeof s_crashAltStack;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        int error = errno;
        crashConsole("[CrashHandler] error: sigaltstack failed with: %s (%d).", std::strerror(error), error);
        return false;
    }
    for (int signal : kCrashSignals) {
        if (!registerHandlerForSignal(signal))
            return false;
    }
    return true;
}

bool ZuImmediateCrashHandler::registerHandlerForSignal(int signal)
{
    struct sigaction action {};
    action.sa_sigaction = crashSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    if (sigaction(signal, &action, nullptr) != 0) {
        int error = errno;
        crashConsole("[CrashHandler] error: signal handler setup for %s failed with: %s (%d).", strsignal(signal),
            std::strerror(error), error);
        return false;
    }
    return true;
}

void ZuImmediateCrashHandler::setExtraLogsGenerator(ZuExtraLogsGenerator generator)
{
    s_crashGenerator.store(generator);
}

void ZuImmediateCrashHandler::setDelegate(ZuCrashHandlerDelegate* delegate)
{
    // The handler reads the plain pointer; the member keeps the reference.
    m_delegate = delegate;
    s_crashDelegate.store(delegate);
}

void ZuImmediateCrashHandler::processCrashReport(const char* report, size_t length)
{
    if (ZuCrashHandlerDelegate* delegate = s_crashDelegate.load())
        delegate->crashReportReady(report, length);
    if (!s_crashURL[0])
        return;
    // The report is posted by a fresh process: this one may hold any lock.
    int64_t deadline = s_crashDeadline.load();
    crashRunUpload(report, length, deadline ? deadline : crashMonotonicNow() + kCrashUploadWaitNanoseconds);
}

NResult ZuImmediateCrashHandler::sendCrashReport(NString* report)
{
    NSmartPtr<NDictionary> form;
    if (report && report->length()) {
        NDictionary::withObjectForKey(report, NSTR("report"), form);
    } else {
        form = NMakeObject<NDictionary>();
    }
    NSmartPtr<NString> boundary;
    NString::withCString(kZuCrashReportBoundary, boundary);
    NSmartPtr<NData> body;
    generateFormData(form, boundary, body);

    NSmartPtr<NURL> url;
    if (m_reportFacilityURL)
        NURL::withString(m_reportFacilityURL, url);
    if (!url) {
        crashConsole("[CrashHandler] error: bad report address %s.", crashUTF8(m_reportFacilityURL).c_str());
        return NResult { kNResultInvalidArguments };
    }
    NSmartPtr<NHTTPHeader> header;
    NHTTPHeader::create(header);
    NSmartPtr<NString> type;
    NString::withCStringFormat(type, "multipart/form-data; boundary=%s", kZuCrashReportBoundary);
    (void)header->setValue(NSTR("Content-Type"), type);
    NSmartPtr<NString> length;
    NString::withCStringFormat(length, "%lu", static_cast<unsigned long>(body->length()));
    (void)header->setValue(NSTR("Content-Length"), length);
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(url, NSTR("POST"), nullptr, header, body, nullptr, request);

    NSmartPtr<NString> address;
    url->absoluteString(address);
    crashConsole("[CrashHandler] sending report to %s.", crashUTF8(address).c_str());
    NSmartPtr<NHTTPConnectionSynchronous> collector(new NHTTPConnectionSynchronous());
    NSmartPtr<NHTTPSimpleConnection> exchange(new NHTTPSimpleConnection(request, false));
    exchange->setTimeout(kCrashUploadTimeoutSeconds);
    exchange->responseListeners().add(collector.get(), &NHTTPConnectionSynchronous::onResponse<NHTTPSimpleConnection>);
    exchange->dataListeners().add(collector.get(), &NHTTPConnectionSynchronous::onData<NHTTPSimpleConnection>);
    exchange->finishedListeners().add(collector.get(), &NHTTPConnectionSynchronous::onFinished<NHTTPSimpleConnection>);
    exchange->failureListeners().add(collector.get(), &NHTTPConnectionSynchronous::onFailure<NHTTPSimpleConnection>);
    NResult result = exchange->runSynchronously();

    // The answer's body as UTF-8 text; after a failure, or for a body that is
    // not UTF-8, there is none: "(null)".
    NSmartPtr<NString> answer;
    if (result.m_code >= 0 && collector->m_body)
        NString::withData(collector->m_body, kNStringEncodingUTF8, answer);
    else if (result.m_code >= 0)
        NString::emptyString(answer);
    crashConsole("[CrashHandler] server response: %s.", crashUTF8(answer).c_str());
    return result;
}

void ZuImmediateCrashHandler::generateFormData(NDictionary* formValues, NString* boundary, NSmartPtr<NData>& out)
{
    NSmartPtr<NMutableData> body;
    NMutableData::create(body);
    out = body.get();
    if (!formValues || !boundary)
        return;
    std::string separator = boundary->stdString();
    NSmartPtr<NEnumerator> keys;
    formValues->keyEnumerator(keys);
    NSmartPtr<NObject> key;
    for (keys->nextObject(key); key; keys->nextObject(key)) {
        crashAppendText(body, "--" + separator + "\r\n");
        NSmartPtr<NObject> value;
        formValues->objectForKey(key, value);
        std::string text;
        bool isText = true;
        if (NString* string = NCast<NString>(value))
            text = string->stdString();
        else if (NNumber* number = NCast<NNumber>(value))
            text = crashNumberText(number);
        else
            isText = false;
        if (isText) {
            crashAppendText(body, "Content-Disposition: form-data; name=\"" + crashUTF8(key) + "\"\r\n");
            crashAppendText(body, "Content-Type: text/plain; charset=utf-8\r\n\r\n");
            crashAppendText(body, text);
        } else {
            crashConsole("[CrashHandler] error: formValues contained illegal object {%s} of class %s.",
                crashUTF8(value).c_str(), value ? value->className() : "(null)");
        }
        crashAppendText(body, "\r\n");
    }
    crashAppendText(body, "--" + separator + "--\r\n");
}

bool ZuImmediateCrashHandler::isCrashUploadCommand(int argc, char** argv)
{
    return argc >= 2 && argv[1] && std::strcmp(argv[1], kZuCrashUploadOption) == 0;
}

int ZuImmediateCrashHandler::runCrashUpload(int argc, char** argv)
{
    // Warnings of the HTTP client go to standard error with the handler's
    // own lines; this process writes no log file.
    NLogger* logger = NLogger::shared();
    logger->removeAllOutputs();
    logger->setStdErrOutput(NMakeObject<NLoggerOutputStdErr>(1));
    if (!isCrashUploadCommand(argc, argv) || argc != 3) {
        crashConsole("[CrashHandler] error: usage: %s URL < report", kZuCrashUploadOption);
        return 2;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            crashConsole("[CrashHandler] error: report not read: %s (%d).", std::strerror(error), error);
            return 1;
        }
        if (n == 0)
            break;
        if (text.size() + size_t(n) > kCrashUploadMaxReport) {
            crashConsole("[CrashHandler] error: report longer than %zu bytes refused.", kCrashUploadMaxReport);
            return 1;
        }
        text.append(buffer, size_t(n));
    }
    // A path or symbol name that is not UTF-8 must not cost the whole report.
    crashRepairUTF8(text);
    NSmartPtr<NString> report;
    NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, report);
    ZuImmediateCrashHandler* handler = sharedInstance();
    NString::withCString(argv[2], handler->m_reportFacilityURL);
    return handler->sendCrashReport(report).m_code < 0 ? 1 : 0;
}

void ZuImmediateCrashHandler::versionText(const char* shortVersion, const char* build, char* out, size_t size)
{
    char text[512];
    if (shortVersion && *shortVersion)
        std::snprintf(text, sizeof text, "%s (%s)", shortVersion, build ? build : "(null)");
    else
        std::snprintf(text, sizeof text, "%s", build ? build : "(null)");
    crashCopy(out, size, text);
}

bool ZuImmediateCrashHandler::osNameFromRelease(const char* text, char* out, size_t size)
{
    std::string pretty;
    std::string name;
    bool hasPretty = false;
    bool hasName = false;
    const char* line = text ? text : "";
    while (*line) {
        const char* end = std::strchr(line, '\n');
        std::string entry(line, end ? size_t(end - line) : std::strlen(line));
        line = end ? end + 1 : line + entry.size();
        size_t equals = entry.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = entry.substr(0, equals);
        std::string raw = entry.substr(equals + 1);
        // Shell-style values: in double quotes a backslash escapes the next
        // character; single quotes take everything as it stands.
        std::string value;
        if (!raw.empty() && raw[0] == '"') {
            for (size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
                if (raw[i] == '\\' && i + 1 < raw.size())
                    ++i;
                value += raw[i];
            }
        } else if (!raw.empty() && raw[0] == '\'') {
            size_t close = raw.find('\'', 1);
            value = raw.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        } else {
            value = raw;
        }
        if (key == "PRETTY_NAME") {
            pretty = value;
            hasPretty = !value.empty();
        } else if (key == "NAME") {
            name = value;
            hasName = !value.empty();
        }
    }
    if (!hasPretty && !hasName)
        return false;
    crashCopy(out, size, hasPretty ? pretty.c_str() : name.c_str());
    return true;
}
