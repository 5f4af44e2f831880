#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <curl/curl.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrive {

inline constexpr int HTTP_POOL_SIZE = 50;
// Largest answer body taken (after decompression): well above the biggest
// option chain, so a broken server or proxy cannot exhaust memory.
inline constexpr qsizetype HTTP_MAX_BODY = 64 * 1024 * 1024;

// A request that never got an HTTP answer. The text always carries one of
// "connection", "timed out", "resolve", "ssl" or "network" so that sign-in can
// word it for the user; code() keeps libcurl's own result.
class HttpTransportError : public std::runtime_error {
public:
    HttpTransportError(CURLcode code, const std::string& what) : std::runtime_error(what), m_code(code) {}
    CURLcode code() const { return m_code; }

private:
    CURLcode m_code;
};

// A request given up because its caller cancelled it (a scan's Cancel, Ctrl-C).
class HttpCancelled : public std::runtime_error {
public:
    HttpCancelled() : std::runtime_error("request cancelled") {}
};

// True once the caller no longer wants the answer; polled while a request waits
// (libcurl asks at least once a second) and between attempts.
using CancelCheck = std::function<bool()>;

// A URL we refuse to send to (bad scheme, plain http to a remote host).
class HttpUrlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Seconds to wait before retry `attempt` (0-based) of a failed request: 2^attempt
// plus up to half a second of jitter, so parallel callers do not retry in step.
double retry_backoff_seconds(int attempt);

struct HttpResponse {
    long status = 0;
    QByteArray body;
    std::map<std::string, std::string> headers; // names in lower case; last one wins

    // Value of a header, empty when absent.
    std::string header(const std::string& lower_name) const;
    // The first `n` characters of the body, decoded as UTF-8.
    QString body_head(int n) const;
};

// What an error answer may show in a message or a log line. The broker's JSON
// error form ({"error_code": …, "error_description": …}, or {"error": {"code":
// …, "message": …}}) gives "{code}: {description}"; anything else, or a form
// whose text holds one of `secrets`, only "answer of {n} bytes, not the broker's
// error form": a proxy that echoes the request would otherwise put the grant
// or the bearer into logs and windows.
QString describe_error_answer(const HttpResponse& response, const QStringList& secrets = {});

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Words a libcurl failure so that its kind shows in the text.
std::string describe_curl_error(CURLcode code, const std::string& host, const char* detail);

// Whether the host of a URL is this machine (127.0.0.0/8, ::1, localhost).
bool is_loopback_host(const QString& host);

// Percent-encodes one path segment or query value (everything but unreserved).
QString percent_encode(const QString& text);

// Thread-safe pooled client over libcurl. Easy handles share one CURLSH for
// DNS answers and TLS sessions; each pooled handle keeps its own keep-alive
// connection. At most pool_size requests per host are in flight at once, which
// bounds the open connections to that host. Default headers (the bearer) are
// copied under a lock when each request is built, so a request never sees half
// an update.
class HttpClient {
public:
    explicit HttpClient(int pool_size = HTTP_POOL_SIZE);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void set_default_header(const std::string& name, const std::string& value);
    // The bearer token the requests carry (empty when none), for redaction.
    QString bearer_token() const;
    void remove_default_header(const std::string& name);
    HttpHeaders default_headers() const;

    // Throws HttpUrlError or HttpTransportError; any HTTP status is an answer.
    // Once `cancelled` holds, the request ends within about a second with HttpCancelled.
    HttpResponse get(const QString& url, double timeout_s, bool with_defaults = true,
                     const CancelCheck& cancelled = {});
    HttpResponse post(const QString& url, const QByteArray& body, const std::string& content_type, double timeout_s,
                      bool with_defaults = false);

    static std::string user_agent();

private:
    struct Impl;
    HttpResponse perform(const QString& url, const QByteArray* post_body, const std::string& content_type,
                         double timeout_s, bool with_defaults, const CancelCheck& cancelled = {});
    std::unique_ptr<Impl> m_impl;
};

// Requests driven from one thread's loop through libcurl's multi interface, so
// that one thread keeps many requests in flight. Completions run inside poll(),
// on that thread, one at a time, never inside get(). Everything but wakeup()
// belongs to the thread that created the object.
class HttpMulti {
public:
    // The response, or the failure (HttpUrlError, HttpTransportError, ...) instead.
    using Done = std::function<void(HttpResponse response, std::exception_ptr failure)>;

    HttpMulti();
    ~HttpMulti(); // drops requests still running without calling them back
    HttpMulti(const HttpMulti&) = delete;
    HttpMulti& operator=(const HttpMulti&) = delete;

    void get(const QString& url, double timeout_s, const HttpHeaders& headers, Done done);
    // Runs `fn` in the next poll().
    void post(std::function<void()> fn);
    // Waits up to timeout_ms for network activity or a wakeup() (not at all
    // when something was posted), then runs the completions that are due.
    void poll(int timeout_ms);
    // Ends a poll() that waits, or the next one; callable from any thread.
    void wakeup();
    // Fails every running request with `reason`, runs what that sets off, and
    // refuses new requests from then on.
    void close(const std::string& reason);
    int running() const;

private:
    struct Transfer;
    void run_posted();

    CURLM* m_multi;
    std::map<CURL*, std::unique_ptr<Transfer>> m_transfers;
    std::vector<std::function<void()>> m_posted;
    bool m_closed = false;
    std::string m_closed_reason;
};

} // namespace kestrive
