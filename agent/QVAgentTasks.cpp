// The agent's tasks: the dispatch of the gateway's "task" actions with
// their permission groups and questions, the running tasks' progress, and
// the answers to local management requests. Main thread only, like QVAgent.

#include "agent/QVAgent.h"

#include <cstring>
#include <iterator>
#include <string>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NLocalizedString.h"
#include "agent/QVATask.h"
#include "agent/QVATaskUpdateAgent.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"

#define kModule "QVAgent"

namespace {

// Answers of the dispatch besides the tasks' own codes.
constexpr int32_t kTaskStatusCannotRun = -5;
constexpr int32_t kTaskStatusNoPermission = -8;
constexpr int32_t kTaskStatusUpdateRunning = -15001;
// Seconds a task's network work may take.
constexpr double kTaskRunTimeout = 60.0;

// The whole text, a zero character and what follows it included: "system"
// followed by a zero and more is no tag of the table, nor "true".
std::string taskText(NString* text)
{
    return text ? text->encodedBytes(kNStringEncodingUTF8) : std::string();
}

bool taskTextIs(NString* text, const char* expected)
{
    return text && taskText(text) == expected;
}

// A flag given as a number or as the text "true".
bool taskFlag(NDictionary* task, NString* key)
{
    NSmartPtr<NObject> value;
    task->objectForKey(key, value);
    if (NNumber* number = NCast<NNumber>(value))
        return number->boolValue();
    return taskTextIs(NCast<NString>(value), "true");
}

void taskLocalized(const char* englishText, const char* comment, NSmartPtr<NString>& out)
{
    NLocalizedString(englishText, comment, out);
}

// The person named in a question: the full name, else the user name, with
// percent escapes decoded; "Administrator" when there is none.
void taskRequesterName(NDictionary* task, NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NString> name;
    task->getString(NSTR("fullname"), name);
    if (!name || name->length() == 0)
        task->getString(NSTR("username"), name);
    if (name && name->length() > 0) {
        NSmartPtr<NString> decoded;
        name->stringByReplacingPercentEscapes(decoded);
        out = decoded ? decoded : name;
        return;
    }
    taskLocalized("Administrator", "[Agent] Ask for screenshots - default administrator name", out);
}

const char* taskScreenshotType(NData* image)
{
    static const uint8_t kPNGSignature[] = { 0x89, 'P', 'N', 'G' };
    if (image->length() > sizeof kPNGSignature && std::memcmp(image->bytes(), kPNGSignature, sizeof kPNGSignature) == 0)
        return "image/png";
    return "image/jpeg";
}

// The result word of an answer for a status; `fallback` for the others.
struct TaskAnswerWord {
    int32_t status;
    const char* word;
};

const char* taskAnswerWord(NNumber* status, const TaskAnswerWord* words, size_t count, const char* fallback)
{
    for (size_t i = 0; i < count; ++i) {
        if (words[i].status == status->intValue())
            return words[i].word;
    }
    return fallback;
}

} // namespace

void QVAgent::sendTaskStatus(int32_t status, NObject* action, NObject* token)
{
    NSmartPtr<NMutableDictionary> result;
    NMutableDictionary::create(result);
    NSmartPtr<NNumber> code, finished;
    NNumber::withInt(status, code);
    NNumber::withBool(true, finished);
    result->setObjectForKey(code, NSTR("status"));
    if (action)
        result->setObjectForKey(action, NSTR("action"));
    result->setObjectForKey(finished, NSTR("finished"));
    if (token)
        result->setObjectForKey(token, NSTR("token"));
    sendTaskResults(result);
}

bool QVAgent::taskAllowed(NString* tag)
{
    if (!tag)
        return false;
    std::string name = taskText(tag);
    auto setting = [this](NString* key) { return m_settings && m_settings->boolForKey(key); };
    if (name == "uploadLogs")
        return true;
    if (name == "systemReport" && setting(kQVAgentSystemReporting))
        return true;
    if ((name == "appsRequest" || name == "launchApplication" || name == "consoleUsers" || name == "system")
        && setting(kQVAgentSettingSystemActions))
        return true;
    if ((name == "execute" || name == "consoleUsers") && setting(kQVAgentSettingRemoteConsole))
        return true;
    if ((name == "screenshot" || name == "displayList") && setting(kQVAgentSettingScreenshot))
        return true;
    return false;
}

void QVAgent::taskQuestion(NDictionary* task, NSmartPtr<NDictionary>& out)
{
    out = nullptr;
    NSmartPtr<NString> tag, sessionId, actionType;
    task->getString(NSTR("action"), tag);
    task->getString(NSTR("systemSessionID"), sessionId);
    task->getString(NSTR("action_type"), actionType);
    if (!taskTextIs(tag, "system") || !taskFlag(task, NSTR("safe")) || !sessionId || sessionId->length() == 0)
        return;
    bool shutdown = taskTextIs(actionType, "shutdown-dryrun");
    if (!shutdown && !taskTextIs(actionType, "restart-dryrun"))
        return;

    NSmartPtr<NString> name, format, message, yes, no;
    taskRequesterName(task, name);
    if (shutdown) {
        taskLocalized("%N would like to shutdown your workload\n\nBefore you allow shutdown, ensure that all your "
                      "changes are saved.\n\nIf you choose to shutdown the workload later, we will not remind you "
                      "again.",
            "[Agent] Ask for shutdown - alert message", format);
        taskLocalized("Shutdown now", "[Agent] Ask for shutdown - allow button", yes);
        taskLocalized("Shutdown later", "[Agent] Ask for shutdown - deny button", no);
    } else {
        taskLocalized("%N would like to restart your workload\n\nBefore you allow restart, ensure that all your "
                      "changes are saved.\n\nIf you choose to restart the workload later, we will not remind you "
                      "again.",
            "[Agent] Ask for restart - alert message", format);
        taskLocalized("Restart now", "[Agent] Ask for restart - allow button", yes);
        taskLocalized("Restart later", "[Agent] Ask for restart - deny button", no);
    }
    NString::withFormat(message, format.get(), name.get());

    NSmartPtr<NGUID> guid;
    NGUID::create(guid);
    NSmartPtr<NString> questionToken;
    guid->string(questionToken);
    NSmartPtr<NMutableDictionary> question;
    NMutableDictionary::create(question);
    question->setObjectForKey(NSTR("ask"), NSTR("action"));
    question->setObjectForKey(questionToken, NSTR("token"));
    question->setObjectForKey(sessionId, NSTR("systemSessionID"));
    question->setObjectForKey(task, NSTR("executeTask"));
    question->setObjectForKey(message, NSTR("message"));
    question->setObjectForKey(yes, NSTR("yesButton"));
    question->setObjectForKey(no, NSTR("noButton"));
    out = question.get();
}

void QVAgent::dispatchTask(NDictionary* task)
{
    if (!task)
        return;
    NSmartPtr<QVAgent> hold(this);
    NLog(kModule, this, 3, "performing taskServer action:");
    NLog(kModule, this, 3, "%N", task);
    NSmartPtr<NString> action, token;
    task->getString(NSTR("action"), action);
    task->getString(NSTR("token"), token);

    int32_t status = 0;
    if (taskTextIs(action, "cancelTask")) {
        NSmartPtr<NString> related;
        task->getString(NSTR("relatedTaskToken"), related);
        if (!related) {
            status = kTaskStatusCannotRun;
        } else {
            NSmartPtr<NObject> running;
            m_tasks->objectForKey(related, running);
            if (QVATask* cancelled = NCast<QVATask>(running)) {
                NLog(kModule, this, 3, "cancelling task %N", related.get());
                cancelled->cancel();
            }
            m_tasks->removeObjectForKey(related);
        }
        sendTaskStatus(status, action, token);
        return;
    }
    if (taskTextIs(action, "updateAgent")) {
        NSmartPtr<NMutableArray> runningTokens;
        m_tasks->allKeys(runningTokens);
        for (uint64_t i = 0; i < runningTokens->count(); ++i) {
            NSmartPtr<NObject> running;
            m_tasks->objectForKey(runningTokens->objectAtIndexNoRetain(i), running);
            NSmartPtr<NString> runningTag;
            if (QVATask* runningTask = NCast<QVATask>(running))
                runningTask->tag(runningTag);
            if (taskTextIs(runningTag, "updateAgent")) {
                NLog(kModule, this, 3, "update agent task: already started.");
                sendTaskStatus(kTaskStatusUpdateRunning, action, token);
                return;
            }
        }
    } else if (taskTextIs(action, "sessionList")) {
        NSmartPtr<NMutableDictionary> result;
        NMutableDictionary::create(result);
        NSmartPtr<NNumber> code, finished;
        NNumber::withInt(0, code);
        NNumber::withBool(true, finished);
        result->setObjectForKey(code, NSTR("status"));
        result->setObjectForKey(action, NSTR("action"));
        result->setObjectForKey(finished, NSTR("finished"));
        if (token)
            result->setObjectForKey(token, NSTR("token"));
        if (m_systemSessions)
            result->setObjectForKey(m_systemSessions, NSTR("systemSessions"));
        sendTaskResults(result);
        return;
    } else if (!taskAllowed(action)) {
        sendTaskStatus(kTaskStatusNoPermission, action, token);
        return;
    }

    NSmartPtr<NDictionary> question;
    taskQuestion(task, question);
    if (runTask(question ? question.get() : task))
        return;
    sendTaskStatus(kTaskStatusCannotRun, action, token);
}

bool QVAgent::runTask(NDictionary* task)
{
    if (!task)
        return false;
    NSmartPtr<NString> tag, token;
    task->getString(NSTR("action"), tag);
    task->getString(NSTR("token"), token);
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByContent, QVATask::kClassName);
    for (int32_t i = 0; i < count && tag; ++i) {
        NSmartPtr<NObject> created;
        factory->createInstance(NNameMatch::ByContent, QVATask::kClassName, i, created);
        NSmartPtr<QVATask> candidate(NCast<QVATask>(created.get()));
        if (!candidate)
            continue;
        NSmartPtr<NString> candidateTag;
        candidate->tag(candidateTag);
        if (!NIsEqual(candidateTag, tag))
            continue;
        NLog(kModule, this, 3, "starting task %N (%N)", tag.get(), token.get());
        if (candidate->wantsSessionAgent(task)) {
            NLog(kModule, this, 3, "task wants session agent.");
            sessionAgentWanted.invoke(this, task);
            return true;
        }
        // Results and cancels find a task by its token: without one it
        // could never be reached again.
        if (!token) {
            NLog(kModule, this, 1, "task %N has no token, not started", tag.get());
            return false;
        }
        NLog(kModule, this, 3, "task wants daemon.");
        m_tasks->setObjectForKey(candidate, token);
        candidate->resultListeners.add(this, &QVAgent::onTaskProgress, nullptr);
        candidate->setToken(token);
        candidate->run(task, kTaskRunTimeout);
        return true;
    }
    NLog(kModule, this, 3, "cannot instantiate task for tag %N", tag.get());
    return false;
}

void QVAgent::onTaskProgress(NSmartPtr<QVATask> task, NSmartPtr<NDictionary> result, bool finished)
{
    if (!task)
        return;
    NSmartPtr<QVAgent> hold(this);
    NSmartPtr<NString> tag, token;
    task->tag(tag);
    task->token(token);
    // A report reaches this thread after the task made it: one made just
    // before a cancel comes after it, when the task is no longer listed,
    // and nothing may be said of a cancelled task.
    if (token) {
        NSmartPtr<NObject> listed;
        m_tasks->objectForKey(token, listed);
        if (listed.get() != static_cast<NObject*>(task.get())) {
            NLog(kModule, this, 3, "task %N (%N) no longer runs, its report is dropped.", tag.get(), token.get());
            return;
        }
    }
    NLog(kModule, this, 3, "task %N (%N) execution progress, finished %d.", tag.get(), token.get(), finished ? 1 : 0);
    NSmartPtr<NMutableDictionary> report;
    NMutableDictionary::create(report);
    report->setObjectForKey(tag, NSTR("action"));
    if (token)
        report->setObjectForKey(token, NSTR("token"));
    NSmartPtr<NNumber> flag;
    NNumber::withBool(finished, flag);
    report->setObjectForKey(flag, NSTR("finished"));
    if (result)
        report->addEntriesFromDictionary(result);
    sendTaskResults(report);
    if (finished && token) {
        NSmartPtr<NObject> current;
        m_tasks->objectForKey(token, current);
        if (current.get() == static_cast<NObject*>(task.get()))
            m_tasks->removeObjectForKey(token);
    }
}

void QVAgent::sendPostMortem()
{
    NSmartPtr<NString> token;
    QVATaskUpdateAgent::postMortemToken(token);
    if (!token)
        return;
    NLog(kModule, this, 3, "sending UpdateAgent task post-mortem data, token: [%N].", token.get());
    NSmartPtr<NMutableDictionary> result;
    NMutableDictionary::create(result);
    result->setObjectForKey(NSTR("updateAgent"), NSTR("action"));
    result->setObjectForKey(token, NSTR("token"));
    NSmartPtr<NNumber> seq, finished;
    NNumber::withUInt64(QVATaskUpdateAgent::postMortemSeq(), seq);
    NNumber::withBool(true, finished);
    result->setObjectForKey(seq, NSTR("seq"));
    result->setObjectForKey(finished, NSTR("finished"));
    NSmartPtr<NDictionary> postMortem;
    QVATaskUpdateAgent::postMortemResult(postMortem);
    if (postMortem)
        result->addEntriesFromDictionary(postMortem);
    sendTaskResults(result);
    QVATaskUpdateAgent::clearPostMortem();
}

void QVAgent::handleManagementRequest(NDictionary* request)
{
    if (!request)
        return;
    NSmartPtr<NString> action, type, userSession, token;
    request->getString(NSTR("action"), action);
    request->getString(NSTR("type"), type);
    if (!taskTextIs(action, "system") || !type) {
        dispatchTask(request);
        return;
    }
    NSmartPtr<NObject> copied;
    request->mutableCopy(copied);
    NSmartPtr<NMutableDictionary> task(NCast<NMutableDictionary>(copied.get()));
    request->getString(NSTR("user_session"), userSession);
    if (userSession)
        task->setObjectForKey(userSession, NSTR("systemSessionID"));
    if (taskFlag(request, NSTR("dryrun"))) {
        NSmartPtr<NString> dryRun;
        NString::withFormat(dryRun, "%N-dryrun", type.get());
        task->setObjectForKey(dryRun, NSTR("action_type"));
        dispatchTask(task);
        return;
    }
    task->setObjectForKey(type, NSTR("action_type"));
    request->getString(NSTR("token"), token);
    NSmartPtr<NNumber> accepted;
    NNumber::withInt(0, accepted);
    replySystem(token, accepted);
    NMainRunLoop::shared()->performAfterDelay(
        NSelectorWithTarget::create(this, &QVAgent::runSystemRequest, NSmartPtr<NDictionary>(task.get())),
        m_systemRequestDelay);
}

void QVAgent::runSystemRequest(NSmartPtr<NDictionary> request)
{
    dispatchTask(request);
}

int32_t QVAgent::handleManagementResponse(NDictionary* response)
{
    NLog(kModule, this, 3, "direct response from the local management agent: %N", response);
    NSmartPtr<NString> action, token;
    if (response)
        response->getString(NSTR("action"), action);
    if (!action)
        return 0;
    response->getString(NSTR("token"), token);
    NSmartPtr<NNumber> status;
    response->getNumber(NSTR("status"), status);
    if (taskTextIs(action, "displayList")) {
        NSmartPtr<NArray> displays;
        response->getArray(NSTR("displayConfig"), displays);
        replyDisplayList(token, status, displays);
    } else if (taskTextIs(action, "screenshot")) {
        NSmartPtr<NData> image;
        response->getData(NSTR("screenshotData"), image);
        replyScreenshot(token, status, image);
    } else if (taskTextIs(action, "sessionList")) {
        NSmartPtr<NArray> sessions;
        response->getArray(NSTR("systemSessions"), sessions);
        replySessionList(token, status, sessions);
    } else if (taskTextIs(action, "system")) {
        replySystem(token, status);
    } else {
        NLog(kModule, this, 3, "Unknown direct response: %N", response);
    }
    return 0;
}

void QVAgent::replyJSON(NString* token, const char* code, NString* key, NObject* value)
{
    NSmartPtr<NMutableDictionary> body;
    NMutableDictionary::create(body);
    NSmartPtr<NString> word;
    NString::withCString(code, word);
    body->setObjectForKey(word, NSTR("code"));
    if (key && value)
        body->setObjectForKey(value, key);
    NSmartPtr<NString> text;
    NJSON::stringWithObject(body, text);
    NSmartPtr<NData> bytes;
    if (text)
        text->dataUsingEncoding(kNStringEncodingUTF8, bytes);
    managementReply.invoke(token, 200, NSTR("application/json"), bytes.get());
}

void QVAgent::replySystem(NString* token, NNumber* status)
{
    static const TaskAnswerWord kWords[] = { { 0, "OK" }, { -3, "CANCELLED" }, { -8, "NO_PERMISSION" },
        { -9, "NO_CAPABILITY" } };
    if (token && status)
        replyJSON(token, taskAnswerWord(status, kWords, std::size(kWords), "FAILURE"), nullptr, nullptr);
}

void QVAgent::replyDisplayList(NString* token, NNumber* status, NArray* displays)
{
    static const TaskAnswerWord kWords[] = { { -8, "NO_PERMISSION" }, { -15000, "CAPTURING_INVALID_SESSION" },
        { -15002, "CAPTURING_TIMEOUT" } };
    if (!token || !status)
        return;
    if (status->intValue() != 0)
        return replyJSON(token, taskAnswerWord(status, kWords, std::size(kWords), "CAPTURING_FAILED"), nullptr, nullptr);
    NSmartPtr<NArray> list(displays);
    if (!list) {
        NSmartPtr<NMutableArray> empty;
        NMutableArray::create(empty);
        list = empty.get();
    }
    replyJSON(token, "OK", NSTR("displays"), list);
}

void QVAgent::replyScreenshot(NString* token, NNumber* status, NData* image)
{
    static const TaskAnswerWord kWords[] = { { -3, "CAPTURING_ASK_REJECTED" }, { -8, "NO_PERMISSION" },
        { -13, "CAPTURING_ASK_REQUIRED" }, { -120, "CAPTURING_ASK_PENDING" }, { -15000, "CAPTURING_INVALID_SESSION" },
        { -15002, "CAPTURING_TIMEOUT" } };
    if (!token || !status)
        return;
    if (status->intValue() != 0 || !image)
        return replyJSON(token, taskAnswerWord(status, kWords, std::size(kWords), "CAPTURING_FAILED"), nullptr, nullptr);
    NSmartPtr<NString> contentType;
    NString::withCString(taskScreenshotType(image), contentType);
    managementReply.invoke(token, 200, contentType.get(), image);
}

void QVAgent::replySessionList(NString* token, NNumber* status, NArray* sessions)
{
    static const TaskAnswerWord kWords[] = { { -8, "NO_PERMISSION" } };
    if (!token || !status)
        return;
    if (status->intValue() != 0)
        return replyJSON(token, taskAnswerWord(status, kWords, std::size(kWords), "FAILURE"), nullptr, nullptr);
    if (sessions && sessions->count() > 0)
        return replyJSON(token, "OK", NSTR("sessions"), sessions);
    replyJSON(token, "NO_SESSION_INFO", nullptr, nullptr);
}
