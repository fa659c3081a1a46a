#include "app/ZuImmediateCrashHandler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/text/NString.h"

// The crash handler's set-up and upload pieces that run in an ordinary
// process. Whole crashes are tested by tests/app/crash/ with a program that
// crashes on purpose.

namespace {

std::string formBody(NDictionary* form, const char* boundary = kZuCrashReportBoundary)
{
    NSmartPtr<NString> text;
    if (boundary)
        NString::withCString(boundary, text);
    NSmartPtr<NData> body;
    ZuImmediateCrashHandler::generateFormData(form, text, body);
    EXPECT_TRUE(body);
    return body ? std::string(reinterpret_cast<const char*>(body->bytes()), body->length()) : std::string("(none)");
}

NSmartPtr<NDictionary> oneValue(NObject* value)
{
    NSmartPtr<NDictionary> form;
    NDictionary::withObjectForKey(value, NSTR("report"), form);
    return form;
}

// A loopback endpoint for one request: keeps the request's bytes and
// answers 200 with a short body.
class OneRequestEndpoint {
public:
    OneRequestEndpoint()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(m_listener, 1), 0);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~OneRequestEndpoint()
    {
        shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        close(m_listener);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/misc/epic-fail"; }
    // The request, once the answer has been sent.
    std::string request()
    {
        m_thread.join();
        return m_request;
    }

private:
    void serve()
    {
        int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return;
        char buffer[65536];
        size_t headerEnd = std::string::npos;
        size_t wanted = 0;
        for (;;) {
            ssize_t n = read(connection, buffer, sizeof buffer);
            if (n <= 0)
                break;
            m_request.append(buffer, size_t(n));
            if (headerEnd == std::string::npos && (headerEnd = m_request.find("\r\n\r\n")) != std::string::npos) {
                size_t field = m_request.find("Content-Length: ");
                wanted = headerEnd + 4 + (field < headerEnd ? std::stoul(m_request.substr(field + 16)) : 0);
            }
            if (headerEnd != std::string::npos && m_request.size() >= wanted)
                break;
        }
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nthanks";
        (void)!write(connection, answer, sizeof answer - 1);
        close(connection);
    }

    int m_listener = -1;
    int m_port = 0;
    std::string m_request;
    std::thread m_thread;
};

} // namespace

TEST(ZuImmediateCrashHandler, FormDataOfTextAndNumbers)
{
    NSmartPtr<NString> text;
    NString::withCString("Gr\xc3\xbc\xc3\x9f" "e\nline two", text);
    EXPECT_EQ(formBody(oneValue(text)),
        "--0xKhTmLbOuNdArY\r\n"
        "Content-Disposition: form-data; name=\"report\"\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "\r\n"
        "Gr\xc3\xbc\xc3\x9f" "e\nline two\r\n"
        "--0xKhTmLbOuNdArY--\r\n");

    struct Case {
        NSmartPtr<NNumber> number;
        const char* text;
    };
    NSmartPtr<NNumber> integer, large, negative, fraction, yes;
    NNumber::withInt(42, integer);
    NNumber::withUInt64(18446744073709551615ull, large);
    NNumber::withInt64(-7000000000, negative);
    NNumber::withDouble(1.5, fraction);
    NNumber::withBool(true, yes);
    const Case cases[] = { { integer, "42" }, { large, "18446744073709551615" }, { negative, "-7000000000" },
        { fraction, "1.5" }, { yes, "1" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formBody(oneValue(c.number)),
            std::string("--0xKhTmLbOuNdArY\r\n"
                        "Content-Disposition: form-data; name=\"report\"\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n"
                        "\r\n")
                + c.text + "\r\n--0xKhTmLbOuNdArY--\r\n");
    }
}

TEST(ZuImmediateCrashHandler, FormDataRefusesOtherValuesAndEmptyInput)
{
    // A value that is neither text nor a number leaves an empty part and an
    // error line naming it and its class.
    NSmartPtr<NDate> date;
    NDate::withTimeIntervalSince1970(0, date);
    testing::internal::CaptureStderr();
    std::string body = formBody(oneValue(date));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(body, "--0xKhTmLbOuNdArY\r\n\r\n--0xKhTmLbOuNdArY--\r\n");
    NSmartPtr<NString> description;
    date->description(description);
    EXPECT_EQ(errors, "[CrashHandler] error: formValues contained illegal object {" + description->stdString()
            + "} of class NDate.\n");

    EXPECT_EQ(formBody(NMakeObject<NDictionary>()), "--0xKhTmLbOuNdArY--\r\n");
    EXPECT_EQ(formBody(nullptr), "");
    EXPECT_EQ(formBody(oneValue(NSTR("x")), nullptr), "");
}

TEST(ZuImmediateCrashHandler, VersionText)
{
    struct Case {
        const char* shortVersion;
        const char* build;
        const char* expected;
    };
    const Case cases[] = {
        { "1.2", "345", "1.2 (345)" },
        { nullptr, "345", "345" },
        { "", "345", "345" },
        { "1.2", nullptr, "1.2 ((null))" },
        { nullptr, nullptr, "(null)" },
    };
    for (const Case& c : cases) {
        char text[64];
        ZuImmediateCrashHandler::versionText(c.shortVersion, c.build, text, sizeof text);
        EXPECT_STREQ(text, c.expected);
    }
    char small[4];
    ZuImmediateCrashHandler::versionText("1.2", "345", small, sizeof small);
    EXPECT_STREQ(small, "1.2");
}

TEST(ZuImmediateCrashHandler, SystemNameFromOSRelease)
{
    struct Case {
        const char* text;
        const char* expected; // null: no name
    };
    const Case cases[] = {
        { "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
            "Debian GNU/Linux 12 (bookworm)" },
        { "PRETTY_NAME='Single \"quoted\"'\n", "Single \"quoted\"" },
        { "PRETTY_NAME=\"With \\\"escapes\\\" and \\\\\"\n", "With \"escapes\" and \\" },
        { "NAME=Fedora\nVERSION_ID=40", "Fedora" },
        { "PRETTY_NAME=\"\"\nNAME=Arch\n", "Arch" },
        { "# comment\nID=alpine\n", nullptr },
        { "", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char name[64] = "untouched";
        EXPECT_EQ(ZuImmediateCrashHandler::osNameFromRelease(c.text, name, sizeof name), c.expected != nullptr);
        if (c.expected)
            EXPECT_STREQ(name, c.expected);
    }
}

TEST(ZuImmediateCrashHandler, SignalThatCannotBeCaughtIsReported)
{
    ZuImmediateCrashHandler handler;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(handler.registerHandlerForSignal(SIGKILL));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "[CrashHandler] error: signal handler setup for Killed failed with: Invalid argument (22).\n");
}

TEST(ZuImmediateCrashHandler, UploadCommand)
{
    char program[] = "zu";
    char option[] = "--crash-upload";
    char url[] = "https://crashes.example/misc/epic-fail";
    char other[] = "--dc";
    char* upload[] = { program, option, url, nullptr };
    char* bare[] = { program, option, nullptr };
    char* elsewhere[] = { program, other, option, nullptr };
    EXPECT_TRUE(ZuImmediateCrashHandler::isCrashUploadCommand(3, upload));
    EXPECT_TRUE(ZuImmediateCrashHandler::isCrashUploadCommand(2, bare));
    EXPECT_FALSE(ZuImmediateCrashHandler::isCrashUploadCommand(3, elsewhere));
    EXPECT_FALSE(ZuImmediateCrashHandler::isCrashUploadCommand(1, upload));

    NSmartPtr<NString> address;
    ZuImmediateCrashHandler::crashReportURL(address);
    ASSERT_TRUE(address);
    EXPECT_TRUE(address->stdString().ends_with("/misc/epic-fail")) << address->stdString();
}

// The upload process's whole path in this process, under the sanitizers:
// the report from standard input, the request on the wire, the answer on
// standard error.
TEST(ZuImmediateCrashHandler, UploadPostsTheReportFromStandardInput)
{
    OneRequestEndpoint endpoint;
    const std::string report = "Process:         zu-host[42]\n\nThread #0 (0x2a) Crashed:\n0   0x0000000000001000 ---\n";
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(write(input[1], report.data(), report.size()), ssize_t(report.size()));
    close(input[1]);
    int savedStdin = dup(STDIN_FILENO);
    dup2(input[0], STDIN_FILENO);
    close(input[0]);
    std::string url = endpoint.url();
    char program[] = "zu";
    char option[] = "--crash-upload";
    char* arguments[] = { program, option, url.data(), nullptr };
    testing::internal::CaptureStderr();
    int status = ZuImmediateCrashHandler::runCrashUpload(3, arguments);
    std::string errors = testing::internal::GetCapturedStderr();
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    // The upload set the shared logger up for its own process.
    NLogger::cleanup();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors,
        "[CrashHandler] sending report to " + url + ".\n"
        "[CrashHandler] server response: thanks.\n");
    std::string request = endpoint.request();
    size_t headerEnd = request.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos) << request;
    std::string header = request.substr(0, headerEnd + 2);
    std::string body = request.substr(headerEnd + 4);
    EXPECT_EQ(header.substr(0, header.find("\r\n")), "POST /misc/epic-fail HTTP/1.1");
    EXPECT_NE(header.find("\r\nContent-Type: multipart/form-data; boundary=0xKhTmLbOuNdArY\r\n"), std::string::npos)
        << header;
    EXPECT_NE(header.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
        << header;
    EXPECT_EQ(body,
        "--0xKhTmLbOuNdArY\r\n"
        "Content-Disposition: form-data; name=\"report\"\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "\r\n"
            + report + "\r\n--0xKhTmLbOuNdArY--\r\n");
}
