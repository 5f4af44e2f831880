#include "broker/http_client.h"

#include <QHostAddress>
#include <QUrl>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>

namespace kestrive {

namespace {

std::once_flag g_curl_init;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

size_t write_body(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<QByteArray*>(user);
    const qsizetype n = qsizetype(size * count);
    if (n > HTTP_MAX_BODY - body->size())
        return 0; // libcurl ends the transfer with a write error
    body->append(data, n);
    return size * count;
}

size_t write_header(char* data, size_t size, size_t count, void* user)
{
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    std::string line(data, size * count);
    // A new status line (after 100 Continue or a redirect) starts a new header block.
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos)
        return size * count;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    (*headers)[name] = value;
    return size * count;
}

bool is_ssl_error(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
    }
}

} // namespace

std::string HttpResponse::header(const std::string& lower_name) const
{
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

QString HttpResponse::body_head(int n) const
{
    return QString::fromUtf8(body).left(n);
}

// Host names are left out of the text on purpose: sign-in reads the text for
// keywords, and a host such as "x.invalid" must not read as a rejected grant.
std::string describe_curl_error(CURLcode code, const std::string& /*host*/, const char* /*detail*/)
{
    const std::string text = curl_easy_strerror(code);
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return "connection failed: " + text;
    case CURLE_OPERATION_TIMEDOUT: return "request timed out: " + text;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "could not resolve host: " + text;
    default: break;
    }
    if (is_ssl_error(code))
        return "ssl error: " + text;
    return "network error: " + text;
}

bool is_loopback_host(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

QString percent_encode(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

struct HttpClient::Impl {
    int pool_size;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    std::mutex mutex; // idle handles, per-host gate, default headers
    std::condition_variable gate_cv;
    std::vector<CURL*> idle;
    std::map<std::string, int> in_flight;
    HttpHeaders defaults;

    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<Impl*>(user)->share_locks[size_t(data)].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user)
    {
        static_cast<Impl*>(user)->share_locks[size_t(data)].unlock();
    }
};

HttpClient::HttpClient(int pool_size) : m_impl(std::make_unique<Impl>())
{
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    m_impl->pool_size = std::max(1, pool_size);
    m_impl->share = curl_share_init();
    curl_share_setopt(m_impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
    curl_share_setopt(m_impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
    curl_share_setopt(m_impl->share, CURLSHOPT_USERDATA, m_impl.get());
    curl_share_setopt(m_impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(m_impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient()
{
    for (CURL* handle : m_impl->idle)
        curl_easy_cleanup(handle);
    curl_share_cleanup(m_impl->share);
}

std::string HttpClient::user_agent()
{
    return std::string("kestrive/") + KESTRIVE_VERSION;
}

void HttpClient::set_default_header(const std::string& name, const std::string& value)
{
    std::lock_guard lock(m_impl->mutex);
    for (auto& [key, old] : m_impl->defaults) {
        if (lower(key) == lower(name)) {
            old = value;
            return;
        }
    }
    m_impl->defaults.emplace_back(name, value);
}

void HttpClient::remove_default_header(const std::string& name)
{
    std::lock_guard lock(m_impl->mutex);
    std::erase_if(m_impl->defaults, [&](const auto& kv) { return lower(kv.first) == lower(name); });
}

HttpResponse HttpClient::get(const QString& url, double timeout_s, bool with_defaults)
{
    return perform(url, nullptr, {}, timeout_s, with_defaults);
}

HttpResponse HttpClient::post(const QString& url, const QByteArray& body, const std::string& content_type,
                              double timeout_s, bool with_defaults)
{
    return perform(url, &body, content_type, timeout_s, with_defaults);
}

HttpResponse HttpClient::perform(const QString& url, const QByteArray* post_body, const std::string& content_type,
                                 double timeout_s, bool with_defaults)
{
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || parsed.host().isEmpty() || (scheme != u"https" && scheme != u"http"))
        throw HttpUrlError("unusable URL: " + url.toStdString());
    // Bearer and quote tokens travel in these requests: clear text only on this machine.
    if (scheme == u"http" && !is_loopback_host(parsed.host()))
        throw HttpUrlError("plain http:// is only allowed to this machine; use https:// for "
                           + parsed.host().toStdString());
    const QString host_text =
        scheme + u"://" + parsed.host() + u':' + QString::number(parsed.port(scheme == u"https" ? 443 : 80));
    const std::string host_key = host_text.toStdString();

    Impl& d = *m_impl;
    CURL* handle = nullptr;
    HttpHeaders headers;
    {
        std::unique_lock lock(d.mutex);
        d.gate_cv.wait(lock, [&] { return d.in_flight[host_key] < d.pool_size; });
        ++d.in_flight[host_key];
        if (!d.idle.empty()) {
            handle = d.idle.back();
            d.idle.pop_back();
        }
        if (with_defaults)
            headers = d.defaults;
    }
    auto release = [&](CURL* h) {
        std::lock_guard lock(d.mutex);
        --d.in_flight[host_key];
        if (h)
            d.idle.push_back(h);
        d.gate_cv.notify_all();
    };
    if (handle)
        curl_easy_reset(handle);
    else
        handle = curl_easy_init();
    if (!handle) {
        release(nullptr);
        throw HttpTransportError(CURLE_OUT_OF_MEMORY, "network error: could not create a request");
    }

    HttpResponse response;
    const std::string url_text = parsed.toString(QUrl::FullyEncoded).toStdString();
    const std::string agent = user_agent();
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers)
        list = curl_slist_append(list, (name + ": " + value).c_str());
    if (post_body && !content_type.empty())
        list = curl_slist_append(list, ("Content-Type: " + content_type).c_str());
    list = curl_slist_append(list, "Expect:");

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(handle, CURLOPT_SHARE, d.share);
    curl_easy_setopt(handle, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(std::max(1.0, timeout_s * 1000.0)));
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, long(d.pool_size));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &write_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
    if (post_body) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, post_body->constData());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, long(post_body->size()));
    }

    const CURLcode code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(list);
    release(handle);
    if (code == CURLE_WRITE_ERROR) // only the body cap refuses a write
        throw HttpTransportError(code,
                                 "network error: answer larger than " + std::to_string(HTTP_MAX_BODY >> 20) + " MB");
    if (code != CURLE_OK)
        throw HttpTransportError(code, describe_curl_error(code, parsed.host().toStdString(), errbuf));
    return response;
}

} // namespace kestrive
