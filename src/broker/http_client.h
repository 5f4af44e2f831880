#pragma once

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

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

// A URL we refuse to send to (bad scheme, plain http to a remote host).
class HttpUrlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpResponse {
    long status = 0;
    QByteArray body;
    std::map<std::string, std::string> headers; // names in lower case; last one wins

    // Value of a header, empty when absent.
    std::string header(const std::string& lower_name) const;
    // The first `n` characters of the body, decoded as UTF-8.
    QString body_head(int n) const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Words a libcurl failure so that its kind shows in the text.
std::string describe_curl_error(CURLcode code, const std::string& host, const char* detail);

// Whether the host of a URL is this machine (127.0.0.0/8, ::1, localhost).
bool is_loopback_host(const QString& host);

// Percent-encodes one path segment or query value (everything but unreserved).
QString percent_encode(const QString& text);

// Thread-safe pooled client over libcurl. Easy handles share one CURLSH, so
// connections, DNS answers and TLS sessions are reused across threads; at most
// pool_size requests per host are in flight at once, which bounds the open
// connections to that host. Default headers (the bearer) are copied under a
// lock when each request is built, so a request never sees half an update.
class HttpClient {
public:
    explicit HttpClient(int pool_size = HTTP_POOL_SIZE);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void set_default_header(const std::string& name, const std::string& value);
    void remove_default_header(const std::string& name);

    // Throws HttpUrlError or HttpTransportError; any HTTP status is an answer.
    HttpResponse get(const QString& url, double timeout_s, bool with_defaults = true);
    HttpResponse post(const QString& url, const QByteArray& body, const std::string& content_type, double timeout_s,
                      bool with_defaults = false);

    static std::string user_agent();

private:
    struct Impl;
    HttpResponse perform(const QString& url, const QByteArray* post_body, const std::string& content_type,
                         double timeout_s, bool with_defaults);
    std::unique_ptr<Impl> m_impl;
};

} // namespace kestrive
