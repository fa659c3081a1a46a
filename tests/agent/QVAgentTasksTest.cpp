#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/system/NAppSettingsFile.h"
#include "agent/QVATask.h"
#include "agent/QVATaskUpdateAgent.h"
#include "tests/agent/QVAgentTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

using namespace agenttest;

// What the tasks registered by these tests saw.
struct TaskRecord {
    std::vector<NSmartPtr<NDictionary>> asked;
    std::vector<NSmartPtr<NDictionary>> systemRuns;
    NSmartPtr<QVATask> screenshot;
    std::set<pid_t> killable;
    std::vector<std::string> launched;
    int cancelledInstallers = 0;
    std::string temporaryDirectory;
    double progressInterval = 1.0;
};

TaskRecord& taskRecord()
{
    static TaskRecord record;
    return record;
}

// Stands for the session agent's question: it stays running, as a question
// does until the person answers.
class TestAskTask : public QVATask {
    N_CLASS(TestAskTask, QVATask)
public:
    void tag(NSmartPtr<NString>& out) override { out = NSTR("ask"); }
    void run(NDictionary* params, double) override { taskRecord().asked.emplace_back(params); }
    void cancel() override { }
};

class TestSystemTask : public QVATask {
    N_CLASS(TestSystemTask, QVATask)
public:
    void tag(NSmartPtr<NString>& out) override { out = NSTR("system"); }
    void run(NDictionary* params, double) override { taskRecord().systemRuns.emplace_back(params); }
    void cancel() override { }
};

// Reports one step at once; the test finishes it.
class TestScreenshotTask : public QVATask {
    N_CLASS(TestScreenshotTask, QVATask)
public:
    void tag(NSmartPtr<NString>& out) override { out = NSTR("screenshot"); }
    void run(NDictionary*, double) override
    {
        taskRecord().screenshot = this;
        send(false, "first");
    }
    void cancel() override { }
    void send(bool finished, const char* step)
    {
        NSmartPtr<NMutableDictionary> result;
        NMutableDictionary::create(result);
        result->setObjectForKey(agentText(step), NSTR("step"));
        // A task's own value replaces the agent's.
        result->setObjectForKey(NSTR("shot"), NSTR("action"));
        resultListeners.invoke(NSmartPtr<QVATask>(this), NSmartPtr<NDictionary>(result.get()), finished);
    }
};

class TestSessionTask : public QVATask {
    N_CLASS(TestSessionTask, QVATask)
public:
    void tag(NSmartPtr<NString>& out) override { out = NSTR("displayList"); }
    void run(NDictionary*, double) override { ADD_FAILURE() << "runs in a session agent"; }
    void cancel() override { }
    bool wantsSessionAgent(NDictionary*) override { return true; }
};

// Ends only the children the test started.
class TestKillTask : public QVATaskKillProcess {
    N_CLASS(TestKillTask, QVATaskKillProcess)
public:
    int32_t killProcess(int32_t pid, NString*) override
    {
        if (!taskRecord().killable.count(pid))
            return kNResultNoPermission;
        return ::kill(pid, SIGTERM) == 0 ? 0 : -errno;
    }
};

// Records the launch instead of starting an installer.
class TestUpdateTask : public QVATaskUpdateAgent {
    N_CLASS(TestUpdateTask, QVATaskUpdateAgent)
public:
    TestUpdateTask()
    {
        setTemporaryDirectoryForTesting(agentText(taskRecord().temporaryDirectory));
        setProgressIntervalForTesting(taskRecord().progressInterval);
    }
    void defaultInstallerURL(NSmartPtr<NString>& out) override { out = NSTR("not an address"); }
    void defaultLogPath(NSmartPtr<NString>& out) override { out = NSTR("/nonexistent/installer.log"); }
    void launchInstaller(NString* path) override { taskRecord().launched.push_back(text(path)); }
    void cancelInstaller() override { ++taskRecord().cancelledInstallers; }
};

class TaskCatcher : public NObject {
    N_CLASS(TaskCatcher, NObject)
public:
    std::vector<NSmartPtr<NDictionary>>* into = nullptr;
    void onWanted(MQVAgent*, NDictionary* task) { into->emplace_back(task); }
};

class ReplyRecorder : public NObject {
    N_CLASS(ReplyRecorder, NObject)
public:
    struct Reply {
        std::string token;
        int32_t status;
        std::string type;
        std::string body;
    };
    void onReply(NString* token, int32_t status, NString* type, NData* body)
    {
        replies.push_back({ text(token), status, text(type),
            body ? std::string(reinterpret_cast<const char*>(body->bytes()), body->length()) : std::string() });
    }
    std::vector<Reply> replies;
};

template<typename T>
NObject* createTestTask()
{
    return new T();
}

void registerTestTasks()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    factory->registerClass(TestAskTask::kClassName, QVATask::kClassName, &createTestTask<TestAskTask>, 1);
    factory->registerClass(TestSystemTask::kClassName, QVATask::kClassName, &createTestTask<TestSystemTask>, 1);
    factory->registerClass(TestScreenshotTask::kClassName, QVATask::kClassName, &createTestTask<TestScreenshotTask>, 1);
    factory->registerClass(TestSessionTask::kClassName, QVATask::kClassName, &createTestTask<TestSessionTask>, 1);
    factory->registerClass(TestKillTask::kClassName, QVATask::kClassName, &createTestTask<TestKillTask>, 1);
    factory->registerClass(TestUpdateTask::kClassName, QVATask::kClassName, &createTestTask<TestUpdateTask>, 1);
}

NSmartPtr<NDictionary> taskJSON(const std::string& json)
{
    NSmartPtr<NObject> object;
    NJSON::objectWithString(agentText(json), object);
    NSmartPtr<NDictionary> task(NCast<NDictionary>(object.get()));
    EXPECT_TRUE(task) << json;
    return task;
}

NSmartPtr<NDictionary> paramsOf(NDictionary* request)
{
    NSmartPtr<NDictionary> params;
    request->getDictionary(NSTR("params"), params);
    return params;
}

int64_t numberOf(NDictionary* dictionary, const char* key, int64_t missing = -999999)
{
    NSmartPtr<NNumber> number;
    dictionary->getNumber(agentText(key), number);
    return number ? number->int64Value() : missing;
}

std::string lineOf(NDictionary* report)
{
    NSmartPtr<NDictionary> lines;
    report->getDictionary(NSTR("log_lines"), lines);
    return lines ? gstest::Gateway::field(lines, "__internal__") : std::string("<none>");
}

class AgentTasksTest : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        registerTestTasks();
        TaskRecord fresh;
        std::string pattern = testpath::temporaryPattern("zu-tasks");
        ASSERT_TRUE(mkdtemp(pattern.data()));
        fresh.temporaryDirectory = pattern;
        fresh.progressInterval = 1.0;
        taskRecord() = fresh;
        store = NMakeObject<NAppSettingsFile>(agentText(taskRecord().temporaryDirectory + "/store.plist").get());
        QVATaskUpdateAgent::setStoreForTesting(store);
        agent->managementReply.add(replyRecorder.get(), &ReplyRecorder::onReply);
    }

    void TearDown() override
    {
        if (agent) {
            agent->cancelAllTasks();
            agent->managementReply.removeTarget(replyRecorder.get());
        }
        QVATaskUpdateAgent::setStoreForTesting(nullptr);
        taskRecord().screenshot = nullptr;
        AgentTest::TearDown();
        (void)std::system(("rm -rf '" + taskRecord().temporaryDirectory + "'").c_str());
    }


    void setFlag(NString* key, bool value)
    {
        NSmartPtr<QVAgentSettings> copy;
        agent->copySettings(copy);
        copy->props()->setBoolForKey(value, key);
        agent->applySettings(copy);
    }

    // The parameters of every "task" result sent for the token.
    std::vector<NSmartPtr<NDictionary>> results(const std::string& token)
    {
        std::vector<NSmartPtr<NDictionary>> out;
        for (const NSmartPtr<NDictionary>& request : gateway.requestsNamed("task")) {
            NSmartPtr<NDictionary> params = paramsOf(request);
            if (params && gstest::Gateway::field(params, "token") == token)
                out.push_back(params);
        }
        // Results travel as separate requests: the task's own order is its
        // sequence number, where it has one.
        std::stable_sort(out.begin(), out.end(),
            [](const NSmartPtr<NDictionary>& a, const NSmartPtr<NDictionary>& b) {
                return numberOf(a, "seq", -1) < numberOf(b, "seq", -1);
            });
        return out;
    }

    NSmartPtr<NDictionary> waitResult(const std::string& token, size_t count = 1)
    {
        if (!pumpUntil([&] { return results(token).size() >= count; }))
            return nullptr;
        return results(token)[count - 1];
    }

    NSmartPtr<ReplyRecorder> replyRecorder = NMakeObject<ReplyRecorder>();
    std::vector<ReplyRecorder::Reply>& replies = replyRecorder->replies;
    NSmartPtr<NAppSettingsFile> store;
};

TEST_F(AgentTasksTest, DispatchAnswersByTagAndPermission)
{
    NLogCapture log;
    startConnected();
    struct Case {
        const char* json;
        std::vector<NString*> on; // settings switched on for the case
        int64_t status;
    } cases[] = {
        { R"({"action":"cancelTask","token":"t1"})", {}, -5 },
        { R"({"action":"cancelTask","token":"t2","relatedTaskToken":"nobody"})", {}, 0 },
        { R"({"action":"systemReport","token":"t3"})", {}, -8 },
        { R"({"action":"systemReport","token":"t4"})", { kQVAgentSystemReporting }, -5 },
        { R"({"action":"consoleUsers","token":"t5"})", {}, -8 },
        { R"({"action":"consoleUsers","token":"t6"})", { kQVAgentSettingSystemActions }, -5 },
        { R"({"action":"consoleUsers","token":"t7"})", { kQVAgentSettingRemoteConsole }, -5 },
        { R"({"action":"execute","token":"t8"})", { kQVAgentSettingSystemActions }, -8 },
        { R"({"action":"uploadLogs","token":"t9"})", {}, -5 },
        { R"({"action":"frobnicate","token":"t10"})", { kQVAgentSettingSystemActions, kQVAgentSystemReporting }, -8 },
        { R"({"action":"appsRequest","token":"t11"})", { kQVAgentSettingScreenshot }, -8 },
        { R"({"action":"launchApplication","token":"t12"})", { kQVAgentSettingSystemActions }, -5 },
        // A tag is its whole text: a zero character and more make no tag of
        // the table, refused before anything runs or the person is asked.
        { R"({"action":"system\u0000x","token":"t13"})", { kQVAgentSettingSystemActions }, -8 },
        { R"({"action":"cancelTask\u0000","token":"t14","relatedTaskToken":"nobody"})", {}, -8 },
        { R"({"action":"system\u0000","token":"t15","safe":true,"systemSessionID":"s1","action_type":"restart-dryrun"})",
            { kQVAgentSettingSystemActions }, -8 },
    };
    NString* const switches[] = { kQVAgentSystemReporting, kQVAgentSettingSystemActions, kQVAgentSettingRemoteConsole,
        kQVAgentSettingScreenshot };
    for (const Case& c : cases) {
        for (NString* key : switches) {
            bool on = std::any_of(c.on.begin(), c.on.end(), [&](NString* wanted) { return NIsEqual(wanted, key); });
            setFlag(key, on);
        }
        NSmartPtr<NDictionary> task = taskJSON(c.json);
        agent->dispatchTask(task);
        std::string token = gstest::Gateway::field(task, "token");
        NSmartPtr<NDictionary> result = waitResult(token);
        ASSERT_TRUE(result) << c.json;
        EXPECT_EQ(c.status, numberOf(result, "status")) << c.json;
        EXPECT_EQ(gstest::Gateway::field(task, "action"), gstest::Gateway::field(result, "action"));
        EXPECT_EQ(1, numberOf(result, "finished")) << c.json;
    }
    EXPECT_NE(std::string::npos, log.text().find("cannot instantiate task for tag uploadLogs"));
    EXPECT_NE(std::string::npos, log.text().find("performing taskServer action:"));
}

TEST_F(AgentTasksTest, GatewayTaskActionsReachTheDispatch)
{
    startConnected();
    ASSERT_TRUE(pumpUntil([&] { return requestCount("agentaction") == 1; }));
    ASSERT_TRUE(gateway.action(R"({"status":0,"msgtype":"task","action":"sessionList","token":"s1"})"));
    NSmartPtr<NDictionary> result = waitResult("s1");
    ASSERT_TRUE(result);
    EXPECT_EQ(0, numberOf(result, "status"));
    EXPECT_EQ("sessionList", gstest::Gateway::field(result, "action"));
    EXPECT_EQ(1, numberOf(result, "finished"));
}

TEST_F(AgentTasksTest, SafeDryRunsBecomeQuestions)
{
    startConnected();
    setFlag(kQVAgentSettingSystemActions, true);
    struct Case {
        const char* json;
        bool asks;
        const char* message; // the question's first line
        const char* yes;
    } cases[] = {
        { R"({"action":"system","token":"q1","safe":"true","systemSessionID":"s1","action_type":"restart-dryrun","fullname":"J%C3%BCrgen%20M"})",
            true, "Jürgen M would like to restart your workload", "Restart now" },
        { R"({"action":"system","token":"q2","safe":1,"systemSessionID":"s1","action_type":"shutdown-dryrun","fullname":"","username":"ops"})",
            true, "ops would like to shutdown your workload", "Shutdown now" },
        { R"({"action":"system","token":"q3","safe":true,"systemSessionID":"s1","action_type":"shutdown-dryrun"})", true,
            "Administrator would like to shutdown your workload", "Shutdown now" },
        { R"({"action":"system","token":"q4","safe":"yes","systemSessionID":"s1","action_type":"shutdown-dryrun"})",
            false, nullptr, nullptr },
        { R"({"action":"system","token":"q5","safe":true,"systemSessionID":"s1","action_type":"shutdown"})", false,
            nullptr, nullptr },
        { R"({"action":"system","token":"q6","safe":true,"systemSessionID":"","action_type":"restart-dryrun"})", false,
            nullptr, nullptr },
    };
    for (const Case& c : cases) {
        size_t asked = taskRecord().asked.size();
        size_t runs = taskRecord().systemRuns.size();
        NSmartPtr<NDictionary> task = taskJSON(c.json);
        agent->dispatchTask(task);
        if (!c.asks) {
            ASSERT_EQ(runs + 1, taskRecord().systemRuns.size()) << c.json;
            EXPECT_EQ(asked, taskRecord().asked.size());
            continue;
        }
        ASSERT_EQ(asked + 1, taskRecord().asked.size()) << c.json;
        NDictionary* question = taskRecord().asked.back();
        std::string message = gstest::Gateway::field(question, "message");
        EXPECT_EQ(0u, message.find(c.message)) << message;
        EXPECT_NE(std::string::npos, message.find("\n\nBefore you allow"));
        EXPECT_EQ(c.yes, gstest::Gateway::field(question, "yesButton"));
        EXPECT_EQ("s1", gstest::Gateway::field(question, "systemSessionID"));
        EXPECT_EQ(36u, gstest::Gateway::field(question, "token").size());
        NSmartPtr<NDictionary> wrapped;
        question->getDictionary(NSTR("executeTask"), wrapped);
        EXPECT_TRUE(wrapped && wrapped->isEqual(task));
    }
    EXPECT_EQ("Restart later", gstest::Gateway::field(taskRecord().asked[0], "noButton"));
    // A question that runs sends no result for the task it carries.
    pumpUntil([] { return false; }, 0.2);
    EXPECT_TRUE(results("q1").empty());
}

TEST_F(AgentTasksTest, AnswersToQuestionsAreCheckedAgain)
{
    startConnected();
    NSmartPtr<NDictionary> wrapped
        = taskJSON(R"({"action":"system","token":"w1","safe":true,"systemSessionID":"s1","action_type":"shutdown"})");
    auto answer = [&](int32_t status) {
        NSmartPtr<NMutableDictionary> results;
        NMutableDictionary::create(results);
        results->setObjectForKey(integer(status), NSTR("status"));
        results->setObjectForKey(wrapped, NSTR("executeTask"));
        results->setObjectForKey(NSTR("ask"), NSTR("action"));
        return agent->sendTaskResults(results);
    };

    // With system actions off a forged "allowed" runs nothing.
    setFlag(kQVAgentSettingSystemActions, false);
    EXPECT_EQ(0, answer(0));
    NSmartPtr<NDictionary> refused = waitResult("w1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(-8, numberOf(refused, "status"));
    EXPECT_TRUE(taskRecord().systemRuns.empty());

    setFlag(kQVAgentSettingSystemActions, true);
    EXPECT_EQ(0, answer(0));
    ASSERT_EQ(1u, taskRecord().systemRuns.size());
    EXPECT_TRUE(taskRecord().systemRuns[0]->isEqual(wrapped));

    // A refusal goes back for the wrapped task.
    EXPECT_EQ(0, answer(-3));
    NSmartPtr<NDictionary> declined = waitResult("w1", 2);
    ASSERT_TRUE(declined);
    EXPECT_EQ(-3, numberOf(declined, "status"));
    EXPECT_EQ("system", gstest::Gateway::field(declined, "action"));
    EXPECT_EQ(1, numberOf(declined, "finished"));
    EXPECT_EQ(1u, taskRecord().systemRuns.size());
}

TEST_F(AgentTasksTest, RunningTasksReportProgressUntilFinished)
{
    NLogCapture log;
    startConnected();
    setFlag(kQVAgentSettingScreenshot, true);
    agent->dispatchTask(taskJSON(R"({"action":"screenshot","token":"p1"})"));
    NSmartPtr<NDictionary> first = waitResult("p1");
    ASSERT_TRUE(first);
    EXPECT_EQ(0, numberOf(first, "finished"));
    EXPECT_EQ("first", gstest::Gateway::field(first, "step"));
    EXPECT_EQ("shot", gstest::Gateway::field(first, "action"));
    ASSERT_TRUE(taskRecord().screenshot);
    static_cast<TestScreenshotTask*>(taskRecord().screenshot.get())->send(true, "last");
    NSmartPtr<NDictionary> last = waitResult("p1", 2);
    ASSERT_TRUE(last);
    EXPECT_EQ(1, numberOf(last, "finished"));
    // Finished, the task is gone: cancelling it cancels nothing.
    agent->dispatchTask(taskJSON(R"({"action":"cancelTask","token":"p2","relatedTaskToken":"p1"})"));
    ASSERT_TRUE(waitResult("p2"));

    // A task for a session agent goes to the agent's list instead.
    std::vector<NSmartPtr<NDictionary>> wanted;
    NSmartPtr<TaskCatcher> catcher = NMakeObject<TaskCatcher>();
    catcher->into = &wanted;
    agent->sessionAgentWanted.add(catcher.get(), &TaskCatcher::onWanted);
    agent->dispatchTask(taskJSON(R"({"action":"displayList","token":"d1"})"));
    ASSERT_EQ(1u, wanted.size());
    EXPECT_EQ("d1", gstest::Gateway::field(wanted[0], "token"));
    agent->sessionAgentWanted.removeTarget(catcher.get());
    std::string lines = log.text();
    EXPECT_NE(std::string::npos, lines.find("task wants session agent."));
    EXPECT_EQ(std::string::npos, lines.find("cancelling task p1"));
    EXPECT_NE(std::string::npos, lines.find("task screenshot (p1) execution progress, finished 1."));
}

// A task's report reaches the agent after the task made it: one made just
// before a cancel arrives after it, when the task has left the list, or
// when another task already runs under its token. Nothing is said of the
// cancelled task; the task listed under the token still reports.
TEST_F(AgentTasksTest, ReportsOfATaskNoLongerListedAreDropped)
{
    NLogCapture log;
    startConnected();
    setFlag(kQVAgentSettingScreenshot, true);
    agent->dispatchTask(taskJSON(R"({"action":"screenshot","token":"r1"})"));
    ASSERT_TRUE(waitResult("r1"));
    NSmartPtr<QVATask> cancelled = taskRecord().screenshot;
    ASSERT_TRUE(cancelled);
    agent->dispatchTask(taskJSON(R"({"action":"cancelTask","token":"r2","relatedTaskToken":"r1"})"));
    ASSERT_TRUE(waitResult("r2"));
    static_cast<TestScreenshotTask*>(cancelled.get())->send(false, "made before the cancel");
    static_cast<TestScreenshotTask*>(cancelled.get())->send(true, "last of the cancelled");

    agent->dispatchTask(taskJSON(R"({"action":"screenshot","token":"r1"})"));
    NSmartPtr<QVATask> current = taskRecord().screenshot;
    ASSERT_TRUE(current);
    ASSERT_NE(current.get(), cancelled.get());
    static_cast<TestScreenshotTask*>(cancelled.get())->send(true, "late under a new task");
    static_cast<TestScreenshotTask*>(current.get())->send(true, "done");
    ASSERT_TRUE(waitResult("r1", 3));
    // Whatever was sent has had time to arrive.
    pumpUntil([] { return false; }, 0.3);
    std::vector<std::string> steps;
    for (const NSmartPtr<NDictionary>& report : results("r1"))
        steps.push_back(gstest::Gateway::field(report, "step"));
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(steps, (std::vector<std::string> { "done", "first", "first" }));
    std::string lines = log.text();
    size_t dropped = 0;
    const std::string line = "task screenshot (r1) no longer runs, its report is dropped.";
    for (size_t at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1))
        ++dropped;
    EXPECT_EQ(dropped, 3u) << lines;
}

TEST_F(AgentTasksTest, TaskResultsWithoutAGatewayAreDropped)
{
    NLogCapture log;
    NSmartPtr<NMutableDictionary> result;
    NMutableDictionary::create(result);
    result->setObjectForKey(NSTR("x"), NSTR("token"));
    EXPECT_EQ(0, agent->sendTaskResults(result));
    EXPECT_NE(std::string::npos, log.text().find("sendTaskResults: agent is stopped"));
    EXPECT_EQ(-1, agent->sendTaskResults(nullptr));
}

pid_t startSleeper()
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

TEST_F(AgentTasksTest, KillTaskEndsWhatItMayAndListsTheRest)
{
    startConnected();
    pid_t kept = startSleeper();
    pid_t ended = startSleeper();
    ASSERT_GT(kept, 0);
    ASSERT_GT(ended, 0);
    taskRecord().killable = { ended };
    std::string json = R"({"action":"killProcess","token":"k1","type":"term","pids":[)" + std::to_string(kept) + ","
        + std::to_string(ended) + R"(,0,-1,"7"]})";
    ASSERT_TRUE(agent->runTask(taskJSON(json)));
    NSmartPtr<NDictionary> result = waitResult("k1");
    ASSERT_TRUE(result);
    EXPECT_EQ(0, numberOf(result, "status"));
    EXPECT_EQ(1, numberOf(result, "finished"));
    NSmartPtr<NArray> errors;
    result->getArray(NSTR("errors"), errors);
    ASSERT_TRUE(errors);
    ASSERT_EQ(3u, errors->count());
    NDictionary* first = NCast<NDictionary>(errors->objectAtIndexNoRetain(0));
    EXPECT_EQ(kept, numberOf(first, "pid"));
    EXPECT_EQ(-8, numberOf(first, "status"));
    EXPECT_EQ(-5, numberOf(NCast<NDictionary>(errors->objectAtIndexNoRetain(1)), "status"));
    int status = 0;
    ASSERT_EQ(ended, waitpid(ended, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(0, waitpid(kept, &status, WNOHANG));
    kill(kept, SIGKILL);
    waitpid(kept, &status, 0);

    // Nothing ended: -1, also for a missing list.
    ASSERT_TRUE(agent->runTask(taskJSON(R"({"action":"killProcess","token":"k2"})")));
    NSmartPtr<NDictionary> none = waitResult("k2");
    ASSERT_TRUE(none);
    EXPECT_EQ(-1, numberOf(none, "status"));
    NSmartPtr<NArray> noErrors;
    none->getArray(NSTR("errors"), noErrors);
    EXPECT_FALSE(noErrors);
}

TEST(UpdateTaskName, InstallerNamesStayInTheirFolder)
{
    struct {
        const char* url;
        const char* name;
    } cases[] = {
        { "https://dl.example/agent/Setup.pkg", "Setup.pkg" },
        { "https://dl.example/agent/", "agent-installer" },
        { "https://dl.example/agent/..", "agent-installer" },
        { "https://dl.example/agent/.", "agent-installer" },
        { "https://dl.example/a\\..\\..\\x", "agent-installer" },
        { "Setup.dmg", "Setup.dmg" },
    };
    for (const auto& c : cases) {
        NSmartPtr<NString> name;
        QVATaskUpdateAgent::installerFileName(agentText(c.url), name);
        EXPECT_EQ(c.name, text(name)) << c.url;
    }
    NSmartPtr<NString> name;
    QVATaskUpdateAgent::installerFileName(nullptr, name);
    EXPECT_EQ("agent-installer", text(name));
}

std::string installerScript()
{
    if (const char* source = std::getenv("ZU_SOURCE_DIR"))
        return std::string(source) + "/tests/agent/peers/installer_server.py";
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/peers/installer_server.py";
}

class UpdateTaskTest : public AgentTasksTest {
protected:
    void SetUp() override
    {
        AgentTasksTest::SetUp();
        if (access("/usr/bin/python3", X_OK) != 0)
            ZU_REAL_SERVER_MISSING("no /usr/bin/python3 for the installer server");
        ASSERT_TRUE(server.pickPort());
        ASSERT_TRUE(server.start({ "/usr/bin/python3", installerScript(), std::to_string(server.port()) },
            taskRecord().temporaryDirectory + "/server.out"));
        ASSERT_TRUE(server.waitForPort());
    }

    std::string address(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }

    // Lets the server send the rest of the bodies it holds back (/slow/);
    // true once it has sent them. A plain socket, so that the client under
    // test plays no part in it.
    bool releaseHeldBodies()
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        timeval limit { 30, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in peer {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(uint16_t(server.port()));
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        const std::string request = "GET /release HTTP/1.0\r\n\r\n";
        if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0
            && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buffer[512];
            ssize_t got;
            while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, size_t(got));
        }
        close(fd);
        return answer.compare(0, 12, "HTTP/1.1 200") == 0 || answer.compare(0, 12, "HTTP/1.0 200") == 0;
    }

    void dispatchUpdate(const std::string& token, const std::string& path, const std::string& logPath = "")
    {
        std::string json = R"({"action":"updateAgent","token":")" + token + R"(","installer_url":")" + address(path)
            + "\"";
        if (!logPath.empty())
            json += R"(,"log_path":")" + logPath + "\"";
        agent->dispatchTask(taskJSON(json + "}"));
    }

    // Waits for the final report, or the launch.
    std::vector<NSmartPtr<NDictionary>> finalReports(const std::string& token)
    {
        pumpUntil([&] {
            std::vector<NSmartPtr<NDictionary>> reports = results(token);
            bool ended = false;
            int64_t last = -1;
            for (const NSmartPtr<NDictionary>& report : reports) {
                ended = ended || numberOf(report, "finished") == 1 || numberOf(report, "state") == 1;
                last = std::max(last, numberOf(report, "seq", -1));
            }
            return ended && int64_t(reports.size()) == last + 1;
        });
        return results(token);
    }

    tlspeer::Peer server;
};

TEST_F(UpdateTaskTest, FailuresEndWithANegativeStatus)
{
    startConnected();
    struct {
        const char* path;
        int64_t status;
        const char* line; // the final report's line begins so
    } cases[] = {
        { "/missing", -600, "download error: HTTP status [404]" },
        { "/reset", -1, "download error: HTTP error:" },
        { "/huge", -508, "download error: [314572800] bytes" },
    };
    int index = 0;
    for (const auto& c : cases) {
        std::string token = "f" + std::to_string(index++);
        dispatchUpdate(token, c.path);
        std::vector<NSmartPtr<NDictionary>> reports = finalReports(token);
        ASSERT_FALSE(reports.empty()) << c.path;
        NDictionary* last = reports.back();
        EXPECT_EQ(1, numberOf(last, "finished")) << c.path;
        EXPECT_EQ(3, numberOf(last, "state")) << c.path;
        EXPECT_EQ(c.status, numberOf(last, "status")) << c.path;
        EXPECT_EQ(0u, lineOf(last).find(c.line)) << lineOf(last);
        for (size_t i = 0; i < reports.size(); ++i)
            EXPECT_EQ(int64_t(i), numberOf(reports[i], "seq")) << c.path;
    }
    // Without an address the platform's default is used; this one is none.
    agent->dispatchTask(taskJSON(R"({"action":"updateAgent","token":"f9"})"));
    std::vector<NSmartPtr<NDictionary>> reports = finalReports("f9");
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ("downloading installer from [not an address]", lineOf(reports[0]));
    EXPECT_EQ("invalid URL", lineOf(reports[1]));
    EXPECT_EQ(-5, numberOf(reports[1], "status"));
    EXPECT_EQ(3, numberOf(reports[1], "state"));
    EXPECT_TRUE(taskRecord().launched.empty());
}

TEST_F(UpdateTaskTest, DownloadsSavesAndLaunches)
{
    startConnected();
    dispatchUpdate("u1", "/ok/Setup.pkg", taskRecord().temporaryDirectory + "/installer.log");
    std::vector<NSmartPtr<NDictionary>> reports = finalReports("u1");
    ASSERT_GE(reports.size(), 4u);
    std::string saved = taskRecord().temporaryDirectory + "/Setup.pkg";
    EXPECT_EQ("downloading installer from [" + address("/ok/Setup.pkg") + "]", lineOf(reports[0]));
    EXPECT_EQ("got HTTP 200 response\n[10000] bytes to download", lineOf(reports[1]));
    EXPECT_EQ(10000, numberOf(reports[1], "bytes_to_download"));
    EXPECT_EQ("saving installer to [" + saved + "]", lineOf(reports[reports.size() - 2]));
    NDictionary* launch = reports.back();
    EXPECT_EQ("launching installer.", lineOf(launch));
    EXPECT_EQ(1, numberOf(launch, "state"));
    EXPECT_EQ(0, numberOf(launch, "finished"));
    ASSERT_TRUE(pumpUntil([] { return taskRecord().launched.size() == 1; }));
    EXPECT_EQ(saved, taskRecord().launched[0]);
    std::ifstream file(saved, std::ios::binary);
    std::stringstream body;
    body << file.rdbuf();
    EXPECT_EQ(10000u, body.str().size());
    EXPECT_EQ(0u, body.str().find("INSTALLER-INSTALLER-"));

    // The record the next start reports from.
    NSmartPtr<NString> token;
    QVATaskUpdateAgent::postMortemToken(token);
    EXPECT_EQ("u1", text(token));
    EXPECT_EQ(uint64_t(reports.size()), QVATaskUpdateAgent::postMortemSeq());

    // One update at a time.
    dispatchUpdate("u2", "/ok/Other.pkg");
    NSmartPtr<NDictionary> busy = waitResult("u2");
    ASSERT_TRUE(busy);
    EXPECT_EQ(-15001, numberOf(busy, "status"));
    agent->cancelAllTasks();

    // Without Content-Length no report names the expected size.
    dispatchUpdate("u3", "/nolen/inst");
    reports = finalReports("u3");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(1, numberOf(reports.back(), "state"));
    for (const NSmartPtr<NDictionary>& report : reports)
        EXPECT_EQ(-999999, numberOf(report, "bytes_to_download"));
    EXPECT_EQ("got HTTP 200 response", lineOf(reports[1]));
}

TEST_F(UpdateTaskTest, ProgressThenCancelSilencesEverything)
{
    taskRecord().progressInterval = 0.05;
    startConnected();
    dispatchUpdate("c1", "/slow/inst");
    ASSERT_TRUE(pumpUntil([&] {
        for (const NSmartPtr<NDictionary>& report : results("c1")) {
            if (numberOf(report, "downloaded_bytes") >= 0)
                return true;
        }
        return false;
    }));
    NSmartPtr<NDictionary> progress;
    for (const NSmartPtr<NDictionary>& report : results("c1")) {
        if (numberOf(report, "downloaded_bytes") >= 0)
            progress = report;
    }
    EXPECT_EQ(10000, numberOf(progress, "bytes_to_download"));
    EXPECT_EQ(0, numberOf(progress, "state"));
    EXPECT_EQ(0, numberOf(progress, "finished"));
    EXPECT_EQ(-999999, numberOf(progress, "log_lines"));

    agent->dispatchTask(taskJSON(R"({"action":"cancelTask","token":"c2","relatedTaskToken":"c1"})"));
    ASSERT_TRUE(waitResult("c2"));
    size_t before = results("c1").size();
    EXPECT_EQ(1, taskRecord().cancelledInstallers);
    // The server holds the rest of the body back until now, so that the
    // cancel comes in the middle of the download however slow the machine.
    // The rest arrives and the exchange ends: nothing is said.
    ASSERT_TRUE(releaseHeldBodies());
    pumpUntil([] { return false; }, 0.7);
    EXPECT_EQ(before, results("c1").size());
    EXPECT_TRUE(taskRecord().launched.empty());
}

TEST_F(AgentTasksTest, PostMortemIsSentOnceByAFullAgent)
{
    std::string logPath = taskRecord().temporaryDirectory + "/installer.log";
    {
        std::ofstream log(logPath);
        log << "installed 2.0\n";
    }
    store->setObjectForKey(NSTR("pm-1"), NSTR("updateAgentTaskToken"));
    store->setObjectForKey(agentText(logPath), NSTR("updateAgentTaskLogPath"));
    store->setObjectForKey(integer(5), NSTR("updateAgentTaskSeq"));

    // The quick-connect agent never reads the record.
    startConnected();
    pumpUntil([] { return false; }, 0.2);
    EXPECT_TRUE(results("pm-1").empty());
    agent->stop();

    // A full agent, as after the installer restarted it.
    NSmartPtr<NMutableArray> capabilities;
    NMutableArray::create(capabilities);
    agent = NMakeObject<QVAgent>(NSTR("com.example.zu"), NSTR("zoro-d"), NSTR("1.0.0"), false, capabilities.get(),
        NSTR("hw-1"), NSTR("sw-1"), nullptr);
    agent->setTimerSchedulerForTesting([](NSmartPtr<NSelector>, double) { });
    agent->managementReply.add(replyRecorder.get(), &ReplyRecorder::onReply);
    agent->applySettings(settings);
    agent->start();
    NSmartPtr<NDictionary> report = waitResult("pm-1");
    ASSERT_TRUE(report);
    EXPECT_EQ("updateAgent", gstest::Gateway::field(report, "action"));
    EXPECT_EQ(5, numberOf(report, "seq"));
    EXPECT_EQ(0, numberOf(report, "status"));
    EXPECT_EQ(2, numberOf(report, "state"));
    EXPECT_EQ(1, numberOf(report, "finished"));
    NSmartPtr<NDictionary> lines;
    report->getDictionary(NSTR("log_lines"), lines);
    ASSERT_TRUE(lines);
    EXPECT_EQ("installed 2.0\n", gstest::Gateway::field(lines, "__external__"));
    NSmartPtr<NString> token;
    QVATaskUpdateAgent::postMortemToken(token);
    EXPECT_FALSE(token);
    EXPECT_EQ(0u, QVATaskUpdateAgent::postMortemSeq());
}

TEST_F(AgentTasksTest, ManagementAnswersByStatus)
{
    struct {
        const char* action;
        int32_t status;
        const char* extra; // JSON members added to the response
        const char* type;
        const char* body;
    } cases[] = {
        { "system", 0, "", "application/json", R"({"code":"OK"})" },
        { "system", -3, "", "application/json", R"({"code":"CANCELLED"})" },
        { "system", -8, "", "application/json", R"({"code":"NO_PERMISSION"})" },
        { "system", -9, "", "application/json", R"({"code":"NO_CAPABILITY"})" },
        { "system", -1, "", "application/json", R"({"code":"FAILURE"})" },
        { "displayList", 0, "", "application/json", R"({"code":"OK","displays":[]})" },
        { "displayList", 0, R"(,"displayConfig":[{"id":1}])", "application/json",
            R"({"code":"OK","displays":[{"id":1}]})" },
        { "displayList", -8, "", "application/json", R"({"code":"NO_PERMISSION"})" },
        { "displayList", -15000, "", "application/json", R"({"code":"CAPTURING_INVALID_SESSION"})" },
        { "displayList", -15002, "", "application/json", R"({"code":"CAPTURING_TIMEOUT"})" },
        { "displayList", -2, "", "application/json", R"({"code":"CAPTURING_FAILED"})" },
        { "screenshot", 0, "", "application/json", R"({"code":"CAPTURING_FAILED"})" },
        { "screenshot", -3, "", "application/json", R"({"code":"CAPTURING_ASK_REJECTED"})" },
        { "screenshot", -8, "", "application/json", R"({"code":"NO_PERMISSION"})" },
        { "screenshot", -13, "", "application/json", R"({"code":"CAPTURING_ASK_REQUIRED"})" },
        { "screenshot", -120, "", "application/json", R"({"code":"CAPTURING_ASK_PENDING"})" },
        { "screenshot", -15000, "", "application/json", R"({"code":"CAPTURING_INVALID_SESSION"})" },
        { "screenshot", -15002, "", "application/json", R"({"code":"CAPTURING_TIMEOUT"})" },
        { "screenshot", 7, "", "application/json", R"({"code":"CAPTURING_FAILED"})" },
        { "sessionList", -8, "", "application/json", R"({"code":"NO_PERMISSION"})" },
        { "sessionList", 4, "", "application/json", R"({"code":"FAILURE"})" },
        { "sessionList", 0, R"(,"systemSessions":[])", "application/json", R"({"code":"NO_SESSION_INFO"})" },
        { "sessionList", 0, R"(,"systemSessions":[{"id":"s"}])", "application/json",
            R"({"code":"OK","sessions":[{"id":"s"}]})" },
    };
    for (const auto& c : cases) {
        replies.clear();
        std::string json = std::string(R"({"action":")") + c.action + R"(","token":"m","status":)"
            + std::to_string(c.status) + c.extra + "}";
        EXPECT_EQ(0, agent->handleManagementResponse(taskJSON(json)));
        ASSERT_EQ(1u, replies.size()) << json;
        EXPECT_EQ("m", replies[0].token);
        EXPECT_EQ(200, replies[0].status);
        EXPECT_EQ(c.type, replies[0].type) << json;
        NSmartPtr<NObject> expected, got;
        NJSON::objectWithString(agentText(c.body), expected);
        NJSON::objectWithString(agentText(replies[0].body), got);
        EXPECT_TRUE(expected && NIsEqual(expected, got)) << json << " gave " << replies[0].body;
    }

    // Image data: PNG only with more than the four signature bytes.
    struct {
        std::vector<uint8_t> bytes;
        const char* type;
    } images[] = { { { 0x89, 'P', 'N', 'G' }, "image/jpeg" }, { { 0x89, 'P', 'N', 'G', 0x0d }, "image/png" },
        { { 0xff, 0xd8, 0xff, 0xe0, 0 }, "image/jpeg" } };
    for (const auto& image : images) {
        replies.clear();
        NSmartPtr<NData> data;
        NData::withBytes(image.bytes.data(), image.bytes.size(), data);
        agent->replyScreenshot(NSTR("img"), integer(0), data);
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(image.type, replies[0].type);
        EXPECT_EQ(image.bytes.size(), replies[0].body.size());
    }

    // Nothing without token, status or action.
    replies.clear();
    agent->replySystem(nullptr, integer(0));
    agent->replySystem(NSTR("t"), nullptr);
    EXPECT_EQ(0, agent->handleManagementResponse(nullptr));
    EXPECT_EQ(0, agent->handleManagementResponse(taskJSON(R"({"token":"t","status":0})")));
    NLogCapture log;
    EXPECT_EQ(0, agent->handleManagementResponse(taskJSON(R"({"action":"dance","token":"t","status":0})")));
    EXPECT_TRUE(replies.empty());
    EXPECT_NE(std::string::npos, log.text().find("Unknown direct response:"));
}

TEST_F(AgentTasksTest, ManagementRequestsBecomeTasks)
{
    startConnected();
    agent->setSystemRequestDelayForTesting(0.05);
    setFlag(kQVAgentSettingSystemActions, true);

    // Confirmed at once, run a moment later.
    agent->handleManagementRequest(taskJSON(R"({"action":"system","type":"restart","token":"r1","user_session":"s9"})"));
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ("r1", replies[0].token);
    EXPECT_EQ(R"({"code":"OK"})", replies[0].body);
    EXPECT_TRUE(taskRecord().systemRuns.empty());
    ASSERT_TRUE(pumpUntil([] { return taskRecord().systemRuns.size() == 1; }));
    NDictionary* run = taskRecord().systemRuns[0];
    EXPECT_EQ("restart", gstest::Gateway::field(run, "action_type"));
    EXPECT_EQ("s9", gstest::Gateway::field(run, "systemSessionID"));

    // A safe dry run becomes the question at once, with no answer yet.
    replies.clear();
    agent->handleManagementRequest(
        taskJSON(R"({"action":"system","type":"shutdown","token":"r2","dryrun":"true","safe":1,"user_session":"s9"})"));
    ASSERT_EQ(1u, taskRecord().asked.size());
    EXPECT_TRUE(replies.empty());
    NSmartPtr<NDictionary> wrapped;
    taskRecord().asked[0]->getDictionary(NSTR("executeTask"), wrapped);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ("shutdown-dryrun", gstest::Gateway::field(wrapped, "action_type"));

    // Without a type the request goes through unchanged.
    agent->handleManagementRequest(taskJSON(R"({"action":"system","token":"r3"})"));
    ASSERT_EQ(2u, taskRecord().systemRuns.size());
    EXPECT_EQ("<none>", gstest::Gateway::field(taskRecord().systemRuns[1], "action_type"));
    agent->handleManagementRequest(nullptr);
}

} // namespace
