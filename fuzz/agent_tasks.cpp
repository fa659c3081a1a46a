// fuzz-link: zu_agent
// fuzz-options: -max_len=8192
// The tasks that reach the agent from the gateway's task manager, as the
// agent dispatches them, with stand-in tasks registered for every tag (none
// does anything to the machine) and the real update task, whose installer
// comes from a server on loopback. Byte 0: its low four bits switch the
// settings that permit tasks (system reporting, system actions, remote
// console, screenshots), bit 4 picks the part:
// 0. the rest is a task in JSON, as the task manager client hands it on.
//    Checked: a task runs only when its tag is one the settings permit (or
//    one that is always let through); a refused one is answered once,
//    finished, with -8; a safe dry run becomes a question to the person
//    instead of running; a task that ends at once is answered finished, with
//    its own token; processes are only ever ended by positive 32-bit ids;
// 1. an update: the first line of the rest is the installer's path on the
//    server (any text: the file name comes from it), the rest the server's
//    whole HTTP responses, separated by "@@@@\n", one per request ("@PORT@"
//    stands for the server's port; an empty one drops the connection).
//    Checked: the reports count up ("seq"), the download ends exactly once
//    (failed and finished, or saved and launched), a launched installer is
//    a file directly inside the folder it is saved in, never longer than the
//    bound (lowered here to 2 KiB so that inputs reach it), and no installer
//    is launched after a failure.
// Each input cancels what still runs and waits for the threads it started
// (the download, the installer's), so that a leak report means a leak.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NHTTPConnectionManager.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketAddressResolver.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "agent/MQVAgentServer.h"
#include "agent/QVATask.h"
#include "agent/QVATaskUpdateAgent.h"
#include "agent/QVAgent.h"
#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "fuzz/FuzzHTTPServer.h"
#include "fuzz/FuzzSupport.h"
#include "protocol/QVPServerParams.h"

namespace {

constexpr int64_t kFuzzInstallerBound = 2048;
constexpr double kFuzzWait = 20.0;
const std::string kFuzzSeparator = "@@@@\n";

// What the stand-in tasks saw during the input.
struct FuzzRecord {
    int runs = 0;
    int questions = 0;
    bool badPid = false;
    std::string folder;
    // Written by the installer thread.
    std::mutex lock;
    std::vector<std::string> launched;

    std::vector<std::string> launches()
    {
        std::lock_guard<std::mutex> hold(lock);
        return launched;
    }
};

FuzzRecord& fuzzRecord()
{
    static FuzzRecord record;
    return record;
}

// Runs and reports finished at once.
class FuzzQuickTask : public QVATask {
    N_CLASS(FuzzQuickTask, QVATask)
public:
    explicit FuzzQuickTask(const char* tag)
        : m_tag(tag)
    {
    }
    void tag(NSmartPtr<NString>& out) override { NString::withCString(m_tag, out); }
    void run(NDictionary*, double) override
    {
        ++fuzzRecord().runs;
        NSmartPtr<NMutableDictionary> result;
        NMutableDictionary::create(result);
        NSmartPtr<NNumber> status;
        NNumber::withInt(0, status);
        result->setObjectForKey(status, NSTR("status"));
        resultListeners.invoke(NSmartPtr<QVATask>(this), NSmartPtr<NDictionary>(result.get()), true);
    }
    void cancel() override { }

private:
    const char* m_tag;
};

// The question to the person: stays open, as it does until answered.
class FuzzAskTask : public QVATask {
    N_CLASS(FuzzAskTask, QVATask)
public:
    void tag(NSmartPtr<NString>& out) override { out = NSTR("ask"); }
    void run(NDictionary*, double) override { ++fuzzRecord().questions; }
    void cancel() override { }
};

class FuzzSessionTask : public QVATask {
    N_CLASS(FuzzSessionTask, QVATask)
public:
    void tag(NSmartPtr<NString>& out) override { out = NSTR("displayList"); }
    void run(NDictionary*, double) override { ++fuzzRecord().runs; }
    void cancel() override { }
    bool wantsSessionAgent(NDictionary*) override { return true; }
};

// Ends nothing: records what it was asked to end.
class FuzzKillTask : public QVATaskKillProcess {
    N_CLASS(FuzzKillTask, QVATaskKillProcess)
public:
    int32_t killProcess(int32_t pid, NString*) override
    {
        ++fuzzRecord().runs;
        if (pid <= 0)
            fuzzRecord().badPid = true;
        return kNResultNoPermission;
    }
};

// The real download; the launch recorded instead of run.
class FuzzUpdateTask : public QVATaskUpdateAgent {
    N_CLASS(FuzzUpdateTask, QVATaskUpdateAgent)
public:
    FuzzUpdateTask()
    {
        NSmartPtr<NString> folder;
        NString::withStdString(fuzzRecord().folder, kNStringEncodingUTF8, folder);
        setTemporaryDirectoryForTesting(folder);
        setProgressIntervalForTesting(0.01);
        setMaximumInstallerLengthForTesting(kFuzzInstallerBound);
    }
    void defaultInstallerURL(NSmartPtr<NString>& out) override { out = nullptr; }
    void defaultLogPath(NSmartPtr<NString>& out) override { out = NSTR("/nonexistent/installer.log"); }
    void launchInstaller(NString* path) override
    {
        std::lock_guard<std::mutex> hold(fuzzRecord().lock);
        fuzzRecord().launched.push_back(path ? path->stdString() : "");
    }
    void cancelInstaller() override { }
};

template<typename T>
NObject* fuzzCreate()
{
    return new T();
}
NObject* fuzzCreateSystem()
{
    return new FuzzQuickTask("system");
}
NObject* fuzzCreateScreenshot()
{
    return new FuzzQuickTask("screenshot");
}
NObject* fuzzCreateExecute()
{
    return new FuzzQuickTask("execute");
}
NObject* fuzzCreateReport()
{
    return new FuzzQuickTask("systemReport");
}
NObject* fuzzCreateConsoleUsers()
{
    return new FuzzQuickTask("consoleUsers");
}
NObject* fuzzCreateLaunch()
{
    return new FuzzQuickTask("launchApplication");
}

// The agent server the agent looks up: does nothing.
class FuzzAgentServer : public NObject, public MQVAgentServerDesktop {
    N_CLASS(FuzzAgentServer, NObject, MQVAgentServerDesktop)
public:
    void start() override { }
    void stop() override { }
    void connectionRequest(NArray*, QVPServerParams*, NDictionary*) override { }
    void sessionAction(NString*, NString*, NObject*) override { }
    void updateSessionAgents(NDictionary*) override { }
    int32_t listenWebSocket(int32_t) override { return -1; }
    void setSettings(QVAgentSettings*, bool) override { }
    void setServices(NArray*) override { }
};

// Every name is the loopback address.
void fuzzLookup(const std::string&, NSmartPtr<NArray>& out)
{
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createWithString(NSTR("127.0.0.1"), address);
    NArray::withObject(address.get(), out);
}

FuzzHTTPServer& fuzzServer()
{
    static FuzzHTTPServer* server = new FuzzHTTPServer();
    return *server;
}

NString* const kFuzzSwitches[] = { kQVAgentSystemReporting, kQVAgentSettingSystemActions, kQVAgentSettingRemoteConsole,
    kQVAgentSettingScreenshot };

// The tags the settings permit, decided by the target alone.
bool fuzzPermitted(const std::string& tag, unsigned switches)
{
    bool reporting = switches & 1, actions = switches & 2, console = switches & 4, screenshots = switches & 8;
    if (tag == "uploadLogs")
        return true;
    if (tag == "systemReport")
        return reporting;
    if (tag == "appsRequest" || tag == "launchApplication" || tag == "system")
        return actions;
    if (tag == "consoleUsers")
        return actions || console;
    if (tag == "execute")
        return console;
    if (tag == "screenshot" || tag == "displayList")
        return screenshots;
    return false;
}

struct FuzzAgent {
    NSmartPtr<QVAgent> agent;
    NSmartPtr<QVAgentSettings> settings;
    unsigned switches = 0x100;
    std::vector<NSmartPtr<NDictionary>> results;
};

FuzzAgent& fuzzAgent()
{
    static FuzzAgent* made = [] {
        FuzzAgent* fuzz = new FuzzAgent();
        char pattern[] = "/tmp/zu-fuzz-tasks-XXXXXX";
        fuzzCheck(mkdtemp(pattern) != nullptr);
        fuzzRecord().folder = pattern;
        // The folder (the saved installers, the post-mortem store) goes
        // with the process.
        std::atexit([] { (void)std::system(("rm -rf '" + fuzzRecord().folder + "'").c_str()); });
        NSocketAddressResolverPosix::setLookupForTesting(&fuzzLookup);
        NSmartPtr<NClassFactory> factory;
        NClassFactory::instance(factory);
        factory->registerClass(FuzzAgentServer::kClassName, MQVAgentServer::kClassName, &fuzzCreate<FuzzAgentServer>, 0);
        const struct {
            const char* name;
            NObject* (*create)();
        } tasks[] = { { "FuzzAskTask", &fuzzCreate<FuzzAskTask> }, { "FuzzSessionTask", &fuzzCreate<FuzzSessionTask> },
            { "FuzzKillTask", &fuzzCreate<FuzzKillTask> }, { "FuzzUpdateTask", &fuzzCreate<FuzzUpdateTask> },
            { "FuzzSystemTask", &fuzzCreateSystem }, { "FuzzScreenshotTask", &fuzzCreateScreenshot },
            { "FuzzExecuteTask", &fuzzCreateExecute }, { "FuzzReportTask", &fuzzCreateReport },
            { "FuzzConsoleUsersTask", &fuzzCreateConsoleUsers }, { "FuzzLaunchTask", &fuzzCreateLaunch } };
        for (const auto& task : tasks)
            factory->registerClass(task.name, QVATask::kClassName, task.create, 1);
        NSmartPtr<NString> store;
        NString::withStdString(fuzzRecord().folder + "/store.plist", kNStringEncodingUTF8, store);
        QVATaskUpdateAgent::setStoreForTesting(NMakeObject<NAppSettingsFile>(store.get()).get());
        NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
        fuzz->settings = NMakeObject<QVAgentSettings>(defaults.get());
        // No gateway: results go to the target.
        NSmartPtr<NNumber> off;
        NNumber::withBool(false, off);
        fuzz->settings->setObjectForKey(off, kQVAgentEnableCloudConnections);
        NSmartPtr<NMutableArray> capabilities;
        NMutableArray::create(capabilities);
        fuzz->agent = NMakeObject<QVAgent>(NSTR("fuzz"), NSTR("zoro-d"), NSTR("1"), true, capabilities.get(),
            NSTR("hw"), NSTR("sw"), nullptr);
        fuzz->agent->setTimerSchedulerForTesting([](NSmartPtr<NSelector>, double) { });
        fuzz->agent->setTaskResultSinkForTesting(
            [fuzz](NDictionary* result) { fuzz->results.emplace_back(result); });
        fuzz->agent->applySettings(fuzz->settings);
        fuzz->agent->start();
        return fuzz;
    }();
    return *made;
}

void fuzzSetSwitches(unsigned switches)
{
    FuzzAgent& fuzz = fuzzAgent();
    if (fuzz.switches == switches)
        return;
    fuzz.switches = switches;
    NSmartPtr<QVAgentSettings> copy;
    fuzz.agent->copySettings(copy);
    for (unsigned i = 0; i < 4; ++i)
        copy->props()->setBoolForKey((switches >> i) & 1, kFuzzSwitches[i]);
    fuzz.agent->applySettings(copy);
}

// The whole text, as the agent reads every field: a zero character and
// what follows it included.
std::string fuzzString(NDictionary* dictionary, const char* key)
{
    NSmartPtr<NString> name, value;
    NString::withCString(key, name);
    dictionary->getString(name, value);
    return value ? value->encodedBytes(kNStringEncodingUTF8) : std::string();
}

int64_t fuzzNumber(NDictionary* dictionary, const char* key, int64_t missing)
{
    NSmartPtr<NString> name;
    NString::withCString(key, name);
    NSmartPtr<NNumber> number;
    dictionary->getNumber(name, number);
    return number ? number->int64Value() : missing;
}

bool fuzzSafeDryRun(NDictionary* task)
{
    NSmartPtr<NObject> safe;
    task->objectForKey(NSTR("safe"), safe);
    bool flagged = false;
    if (NNumber* number = NCast<NNumber>(safe.get()))
        flagged = number->boolValue();
    else if (NString* text = NCast<NString>(safe.get()))
        flagged = text->encodedBytes(kNStringEncodingUTF8) == "true";
    std::string type = fuzzString(task, "action_type");
    return flagged && !fuzzString(task, "systemSessionID").empty()
        && (type == "shutdown-dryrun" || type == "restart-dryrun");
}

// --- 0: a task in JSON ---

void fuzzTask(const std::string& input)
{
    NSmartPtr<NString> text;
    NString::withBytes(input.data(), input.size(), kNStringEncodingUTF8, text);
    if (!text)
        return;
    NSmartPtr<NObject> object;
    NJSON::objectWithString(text, object);
    NDictionary* task = NCast<NDictionary>(object.get());
    if (!task)
        return;
    std::string tag = fuzzString(task, "action");
    // The download is the other part's, from the loopback server only.
    if (tag == "updateAgent")
        return;
    FuzzAgent& fuzz = fuzzAgent();
    bool permitted = fuzzPermitted(tag, fuzz.switches);
    bool hasToken = !fuzzString(task, "token").empty();
    int runsBefore = fuzzRecord().runs, questionsBefore = fuzzRecord().questions;
    fuzz.agent->dispatchTask(task);
    // A task's reports reach the agent through the main thread's queue.
    NMainRunLoop::shared()->runFor(0.0);
    int runs = fuzzRecord().runs - runsBefore, questions = fuzzRecord().questions - questionsBefore;
    fuzzCheck(!fuzzRecord().badPid);
    if (tag == "cancelTask" || tag == "sessionList") {
        fuzzCheck(runs == 0 && questions == 0);
        fuzzCheck(fuzz.results.size() == 1);
        return;
    }
    if (!permitted) {
        // Refused: nothing ran, one finished answer says so.
        fuzzCheck(runs == 0 && questions == 0);
        fuzzCheck(fuzz.results.size() == 1);
        NDictionary* result = fuzz.results[0];
        fuzzCheck(fuzzNumber(result, "status", 0) == -8);
        fuzzCheck(fuzzNumber(result, "finished", 0) == 1);
        return;
    }
    if (fuzzSafeDryRun(task) && tag == "system") {
        // The person is asked instead; the task itself waits.
        fuzzCheck(questions == 1 && runs == 0);
        fuzzCheck(fuzz.results.empty());
        return;
    }
    fuzzCheck(questions == 0);
    // Every answer is for this task; a finished one ends it.
    for (const NSmartPtr<NDictionary>& result : fuzz.results) {
        if (hasToken && fuzzString(result, "token") != fuzzString(task, "token"))
            fuzzCheck(false);
    }
    if (runs > 0 && tag != "displayList")
        fuzzCheck(hasToken && !fuzz.results.empty() && fuzzNumber(fuzz.results.back(), "finished", 0) == 1);
}

// --- 1: an update ---

void fuzzUpdate(const std::string& input)
{
    size_t newline = input.find('\n');
    if (newline == std::string::npos)
        return;
    std::string path = input.substr(0, newline);
    std::string answers = input.substr(newline + 1);
    std::string port = std::to_string(fuzzServer().port());
    for (size_t at = answers.find("@PORT@"); at != std::string::npos; at = answers.find("@PORT@", at + port.size()))
        answers.replace(at, 6, port);
    std::vector<std::string> responses;
    for (size_t at = 0;;) {
        size_t found = answers.find(kFuzzSeparator, at);
        responses.push_back(answers.substr(at, found == std::string::npos ? found : found - at));
        if (found == std::string::npos || responses.size() == 8)
            break;
        at = found + kFuzzSeparator.size();
    }
    fuzzServer().arm(responses);
    NSmartPtr<NString> url;
    NString::withStdString("http://127.0.0.1:" + port + "/" + path, kNStringEncodingUTF8, url);
    if (!url)
        return;
    NSmartPtr<NMutableDictionary> task;
    NMutableDictionary::create(task);
    task->setObjectForKey(NSTR("updateAgent"), NSTR("action"));
    task->setObjectForKey(NSTR("update-1"), NSTR("token"));
    task->setObjectForKey(url, NSTR("installer_url"));
    FuzzAgent& fuzz = fuzzAgent();
    fuzz.agent->dispatchTask(task);
    auto ended = [&] {
        // Reports reach the agent through the main thread's queue: the
        // launch itself may come first.
        for (const NSmartPtr<NDictionary>& result : fuzz.results) {
            if (fuzzNumber(result, "finished", 0) == 1 || fuzzNumber(result, "state", -1) == 1)
                return true;
        }
        return false;
    };
    fuzzCheck(NMainRunLoop::shared()->runUntil(ended, kFuzzWait));
    int64_t seq = -1;
    int finished = 0;
    bool launching = false, failed = false;
    for (const NSmartPtr<NDictionary>& result : fuzz.results) {
        fuzzCheck(fuzzString(result, "token") == "update-1");
        int64_t next = fuzzNumber(result, "seq", -1);
        fuzzCheck(next > seq);
        seq = next;
        int64_t state = fuzzNumber(result, "state", -1);
        int64_t status = fuzzNumber(result, "status", 0);
        if (fuzzNumber(result, "finished", 0) == 1) {
            ++finished;
            fuzzCheck(state == 3 && status < 0);
            failed = true;
        } else {
            fuzzCheck(status == 0 && !failed);
        }
        launching = launching || state == 1;
    }
    fuzzCheck(finished <= 1);
    fuzzCheck(!(launching && failed));
    if (launching) {
        // The launch comes from the installer thread: wait for it.
        fuzzCheck(NMainRunLoop::shared()->runUntil([&] { return !fuzzRecord().launches().empty(); }, kFuzzWait));
    }
    std::vector<std::string> launched = fuzzRecord().launches();
    fuzzCheck(launched.size() == (launching ? 1u : 0u));
    if (launching) {
        const std::string& saved = launched[0];
        size_t slash = saved.rfind('/');
        fuzzCheck(slash != std::string::npos && saved.substr(0, slash) == fuzzRecord().folder);
        std::string name = saved.substr(slash + 1);
        fuzzCheck(!name.empty() && name != "." && name != "..");
        struct stat info {};
        fuzzCheck(lstat(saved.c_str(), &info) == 0 && S_ISREG(info.st_mode));
        fuzzCheck(info.st_size > 0 && info.st_size <= kFuzzInstallerBound);
        unlink(saved.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 1)
        return 0;
    FuzzAgent& fuzz = fuzzAgent();
    fuzzServer();
    int threads = fuzzThreadCount();
    fuzzSetSwitches(data[0] & 0x0f);
    fuzz.results.clear();
    {
        std::lock_guard<std::mutex> hold(fuzzRecord().lock);
        fuzzRecord().launched.clear();
    }
    fuzzRecord().badPid = false;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 0x10)
        fuzzUpdate(input);
    else
        fuzzTask(input);
    // What still runs is cancelled, and its threads end with the input.
    fuzz.agent->cancelAllTasks();
    NSmartPtr<NHTTPConnectionManager> pool;
    NHTTPConnectionManager::shared(pool);
    pool->removeAll();
    fuzzCheck(fuzzWaitForThreads(threads));
    NMainRunLoop::shared()->runFor(0.0);
    fuzz.results.clear();
    return 0;
}
