#pragma once

// A loopback HTTP server for the targets whose input is what a server
// answers: it serves one connection at a time, answers each request head
// (its body, by Content-Length, read and kept) with the next of the answers
// it was armed with, and closes the connection after the last answer, after
// an empty one (a connection dropped without an answer), after one the
// client still waits for the rest of (see awaitsMore) or when the client
// goes. It lives as long as the process: a target keeps one in a static.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/FuzzSupport.h"

inline std::string fuzzLowerText(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class FuzzHTTPServer {
public:
    // One request as it came: its first line, its host (without the port,
    // lower case) and its body.
    struct Request {
        std::string line;
        std::string host;
        std::string body;
    };

    FuzzHTTPServer()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        fuzzCheck(m_listener >= 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fuzzCheck(bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        socklen_t length = sizeof address;
        fuzzCheck(getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        m_port = ntohs(address.sin_port);
        fuzzCheck(listen(m_listener, 16) == 0);
        // Polled before each accept: a connection given up on meanwhile
        // must not block the server.
        fuzzCheck(fcntl(m_listener, F_SETFL, O_NONBLOCK) == 0);
        std::thread([this] { serve(); }).detach();
    }
    int port() const { return m_port; }

    // The answers to the next requests; forgets the requests before. A
    // connection of the input before (a client that gave up while its
    // request waited to be accepted) is served first, so that its request
    // is not taken for one of this input.
    void arm(std::vector<std::string> responses)
    {
        for (int waited = 0;; ++waited) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                pollfd pending { m_listener, POLLIN, 0 };
                if ((!m_busy && poll(&pending, 1, 0) == 0) || waited > 10000) {
                    m_responses = std::move(responses);
                    m_next = 0;
                    m_requests.clear();
                    return;
                }
            }
            usleep(500);
        }
    }
    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    std::set<std::string> hosts()
    {
        std::set<std::string> out;
        for (const Request& request : requests()) {
            if (!request.host.empty())
                out.insert(request.host);
        }
        return out;
    }

private:
    // The value of a header field in a request head, or "".
    static std::string field(const std::string& head, const char* name)
    {
        std::string key = std::string("\r\n") + name + ":";
        size_t at = fuzzLowerText(head).find(key);
        if (at == std::string::npos)
            return std::string();
        size_t from = head.find_first_not_of(' ', at + key.size());
        if (from == std::string::npos)
            return std::string();
        size_t to = head.find("\r\n", from);
        return head.substr(from, to == std::string::npos ? to : to - from);
    }

    // Reads until `pending` holds `wanted` bytes; false when the client
    // went or stayed silent for `milliseconds`.
    static bool fill(int connection, std::string& pending, size_t wanted, int milliseconds)
    {
        while (pending.size() < wanted) {
            pollfd wait { connection, POLLIN, 0 };
            if (poll(&wait, 1, milliseconds) <= 0)
                return false;
            char buffer[4096];
            ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            pending.append(buffer, size_t(n));
        }
        return true;
    }

    // Whether the client, by the framing of the answer it was sent, still
    // waits for bytes of it: its head is not whole, or a body of a length
    // it names (a bare number, named once) is short, or the body runs to
    // the close. Such a client asks nothing more on the connection, so the
    // server closes at once instead of waiting for a next request (which
    // costs each such input the whole wait). Where the framing is anything
    // else (chunks, a body the status rules out, an unclear length), the
    // server waits as before.
    static bool awaitsMore(const std::string& response)
    {
        size_t bare = response.find("\n\n");
        size_t end = response.find("\r\n\r\n");
        if (end == std::string::npos)
            return bare == std::string::npos;
        if (bare != std::string::npos && bare < end)
            return false;
        std::string head = fuzzLowerText(response.substr(0, end + 2));
        size_t body = response.size() - end - 4;
        // "HTTP/x.y NNN": 1xx, 204 and 304 carry no body.
        size_t space = head.find(' ');
        if (head.rfind("http/", 0) != 0 || space == std::string::npos || space + 4 > head.size())
            return false;
        std::string status = head.substr(space + 1, 3);
        if (status.find_first_not_of("0123456789") != std::string::npos || status[0] == '1' || status == "204"
            || status == "304")
            return false;
        if (head.find("\r\ntransfer-encoding") != std::string::npos)
            return false;
        size_t named = head.find("\r\ncontent-length:");
        if (named == std::string::npos)
            return head.find("content-length") == std::string::npos;
        if (head.find("\r\ncontent-length:", named + 1) != std::string::npos)
            return false;
        std::string value = field(head, "content-length");
        if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
            return false;
        return body < size_t(std::strtoul(value.c_str(), nullptr, 10));
    }

    void serve()
    {
        for (;;) {
            // Busy from before the accept on: a connection is either
            // waiting on the listener or being served.
            pollfd incoming { m_listener, POLLIN, 0 };
            if (poll(&incoming, 1, 100) <= 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_busy = true;
            }
            int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_busy = false;
                continue;
            }
            std::string pending;
            bool answered = false;
            for (;;) {
                size_t end = pending.find("\r\n\r\n");
                if (end == std::string::npos) {
                    // A client that keeps the connection asks again at once
                    // (after a redirect): a short wait, then the connection
                    // goes, so that a response the client waits on the
                    // rest of ends soon.
                    if (!fill(connection, pending, pending.size() + 1, answered ? 100 : 2000))
                        break;
                    continue;
                }
                Request request;
                std::string head = pending.substr(0, end);
                pending.erase(0, end + 4);
                request.line = head.substr(0, head.find("\r\n"));
                std::string host = fuzzLowerText(field(head, "host"));
                request.host = host.substr(0, host.rfind(':'));
                size_t length = size_t(std::strtoul(field(head, "content-length").c_str(), nullptr, 10));
                if (length > 0 && length < (1u << 20) && fill(connection, pending, length, 2000)) {
                    request.body = pending.substr(0, length);
                    pending.erase(0, length);
                }
                std::string response;
                bool last = true;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_requests.push_back(request);
                    if (m_next < m_responses.size())
                        response = m_responses[m_next++];
                    last = m_next >= m_responses.size();
                }
                size_t sent = 0;
                while (sent < response.size()) {
                    ssize_t n = send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += size_t(n);
                }
                answered = true;
                // An empty answer is a connection dropped without one.
                if (last || response.empty() || awaitsMore(response))
                    break;
            }
            close(connection);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_busy = false;
        }
    }

    int m_listener = -1;
    int m_port = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_responses;
    size_t m_next = 0;
    std::vector<Request> m_requests;
    bool m_busy = false;
};
