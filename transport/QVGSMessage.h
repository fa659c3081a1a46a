#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class NData;
class NDictionary;
class NError;
class NHTTPAuthChallenge;
class NHTTPConnection;
class NHTTPCredential;
class NHTTPRequest;
class NHTTPResponse;
class NMutableData;
class NString;
class NURL;
class QVGSConnection;
class QVGSMessage;

// Called with (message, reply dictionary) when the gateway answered well.
using GSMessageReply = NSelectorList<void(QVGSMessage*, NDictionary*)>;
// Called with (message, NResult code) when the exchange failed.
using GSMessageFailure = NSelectorList<void(QVGSMessage*, int32_t)>;
// Called with (message): a login challenge, or an expected time-out.
using GSMessageEvent = NSelectorList<void(QVGSMessage*)>;

// Result codes of a gateway exchange.
constexpr int32_t kQVGSResultNoValidAnswer = -601;
constexpr int32_t kQVGSResultUnauthorized = -604;
constexpr int32_t kQVGSResultSessionExpired = -10005;
constexpr int32_t kQVGSResultUpgradeRequired = -10009;
constexpr int32_t kQVGSResultServerError = -10051;

// The largest gateway answer taken into memory; a longer one fails the
// exchange with kNResultHTTPBodyTooLarge (-607) while it arrives. Every
// request of the gateway client (messages, token requests) is bound by it.
constexpr int64_t kQVGSMaxAnswerBytes = 4 * 1024 * 1024;

// One request to the cloud gateway and its answer: a POST of the parameter
// dictionary (binary property list, or JSON) to the base URL joined with the
// request name. The message decodes the answer, turns failures into codes,
// tells its listeners, and after a "session expired" or "unauthorized"
// answer waits for its connection to reconnect and sends itself again.
//
// Main thread only: the HTTP callbacks are delivered to the main thread, and
// callbacks of an exchange that has been replaced or cancelled are ignored.
// The connection is not retained and must outlive its messages.
class QVGSMessage : public NObject {
    N_CLASS(QVGSMessage, NObject)
public:
    QVGSMessage(NURL* baseURL, QVGSConnection* connection, NString* name, NDictionary* params, bool expectTimeouts,
        NString* userAgent);
    ~QVGSMessage() override;

    // The request URL for `name` on `baseURL`: scheme, host and port of the
    // base, its path joined with the name by one "/".
    static void messageURL(NURL* baseURL, NString* name, NSmartPtr<NURL>& out);

    void send();
    void cancel();
    // Answers the stored credential challenge of the running exchange.
    void answerChallenge(NHTTPCredential* credential);
    void setTimeout(double seconds) { m_timeout = seconds; }
    double timeout() const { return m_timeout; }
    void setJSON(bool json) { m_json = json; }
    bool isJSON() const { return m_json; }

    void connection(NSmartPtr<QVGSConnection>& out) const;
    void url(NSmartPtr<NURL>& out);
    void name(NSmartPtr<NString>& out) const;
    void params(NSmartPtr<NDictionary>& out) const;
    void response(NSmartPtr<NHTTPResponse>& out) const;
    void body(NSmartPtr<NData>& out) const;
    void authChallenge(NSmartPtr<NHTTPAuthChallenge>& out) const;
    int32_t result() const { return m_result; }
    // Whether the last exchange's result is the gateway's own answer (a
    // dictionary with its "status", or "code" in JSON) rather than a failure
    // to get one.
    bool hasGatewayStatus() const { return m_gatewayStatus; }
    bool isWaitingForReconnect() const { return m_waitingForReconnect; }
    // Tests: the HTTP exchange under way (null between exchanges).
    void httpConnectionForTesting(NSmartPtr<NHTTPConnection>& out) const;

    GSMessageReply replyListeners;
    GSMessageEvent loginChallengeListeners;
    GSMessageEvent timeoutListeners;
    GSMessageFailure failureListeners;
    // Called with (message) once each exchange has ended: after the reply,
    // time-out or failure listeners, or the connection's reaction. Not while
    // the message waits to be sent again, nor after cancel().
    GSMessageEvent completionListeners;

    // Called by the connection on each of its state changes while waiting.
    void connectionStateChanged(QVGSConnection* connection);

    // The failure path: listeners, the time-out listeners, or a reconnect of
    // the connection with the kind the code maps to.
    void didFailHTTPWithError(int32_t code);
    // The reconnect kind for a transport or gateway code.
    static int32_t failureKindForCode(int32_t code);

private:
    void onResponse(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPResponse> response);
    void onData(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NData> data);
    void onFinished(NSmartPtr<NHTTPConnection> connection);
    void onFailure(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NError> error);
    void onChallenge(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPAuthChallenge> challenge);
    NSmartPtr<NHTTPRequest> onRedirect(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPRequest> request,
        NSmartPtr<NHTTPResponse> response);
    void decode();
    void badMessageReport(int32_t status);
    void waitForReconnect();
    void stopWaiting();
    void completeExchange(uint64_t exchange);

    QVGSConnection* m_connection; // not retained
    double m_timeout = -1.0;
    NMutexInlineRec m_urlMutex; // the redirect hook runs on the exchange thread
    NSmartPtr<NURL> m_url;
    NSmartPtr<NHTTPConnection> m_httpConnection;
    NSmartPtr<NMutableData> m_body;
    NSmartPtr<NString> m_name;
    NSmartPtr<NHTTPResponse> m_response;
    NSmartPtr<NDictionary> m_params;
    int32_t m_result = 0;
    bool m_gatewayStatus = false;
    NSmartPtr<NHTTPAuthChallenge> m_authChallenge;
    bool m_expectTimeouts;
    NSmartPtr<NString> m_userAgent;
    bool m_waitingForReconnect = false;
    bool m_json = false;
    bool m_exchangeOpen = false;
    uint64_t m_sendCount = 0;
};
