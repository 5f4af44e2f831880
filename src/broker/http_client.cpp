/*
 * Runs HTTP requests over libcurl in two ways: HttpClient blocks the calling thread until the
 * answer is in, while HttpMulti keeps many GETs in flight and advances them only when poll() is
 * called. Both pass the URL through check_url, set the handle up with header_list and
 * set_request_options, and gather the answer through write_body and write_header. HttpClient
 * threads share one mutex that guards the idle handles, the per-host counts and the default
 * headers. HttpMulti takes no lock around its own containers and hands each result to a callback.
 * A transport failure becomes an exception; an HTTP error status is an ordinary response.
 */
#include "broker/http_client.h"

#include "base/applog.h"
#include "base/json_read.h"

#include <QHostAddress>
#include <QStringList>
#include <QUrl>

#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// Shared by both constructors, so that libcurl's global setup runs once however many clients are
// created and from whichever threads.
std::once_flag g_curl_init;

std::string lower(std::string s)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 0x7F can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

size_t write_body(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<QByteArray*>(user);
    const qsizetype n = qsizetype(size * count);
    // The cap covers the whole body, not one chunk. Comparing with the room left, rather than
    // adding n to the size, keeps the check free of overflow.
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
    // The blank line that ends a header block has no colon. It must still be reported as consumed,
    // because any other count makes libcurl abort the transfer.
    if (colon == std::string::npos)
        return size * count;
    // Names are stored in lower case, so "Content-Type" is found as "content-type". When a header
    // is repeated, the last value replaces the earlier ones.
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
    // The name is compared as given, so callers must pass it in lower case. An absent header and
    // an empty one both give an empty string.
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

QString HttpResponse::body_head(int n) const
{
    // Decoding comes before cutting, so n counts UTF-16 units and the cut cannot split a
    // multi-byte UTF-8 sequence.
    return QString::fromUtf8(body).left(n);
}

namespace {

constexpr int ERROR_TEXT_MAX = 200;

QString member_text(const rapidjson::Value& object, const char* name)
{
    const auto it = object.FindMember(name);
    // A member of another type counts as absent: a numeric code such as 42 gives an empty string.
    // The caller must pass an object, since FindMember requires one.
    if (it == object.MemberEnd() || !it->value.IsString())
        return {};
    return QString::fromUtf8(it->value.GetString(), qsizetype(it->value.GetStringLength())).left(ERROR_TEXT_MAX);
}

} // namespace

QString describe_error_answer(const HttpResponse& response, const QStringList& secrets)
{
    // The fallback for each case below that cannot be quoted. It holds only the size, so nothing
    // of the answer's content gets into the text.
    const QString length_only = u"answer of %1 bytes, not the broker's error form"_s.arg(response.body.size());
    rapidjson::Document doc;
    if (!parse_json(std::string_view(response.body.constData(), size_t(response.body.size())), doc) || !doc.IsObject())
        return length_only;
    QString code = member_text(doc, "error_code");
    QString description = member_text(doc, "error_description");
    // Two forms are understood: flat error_code and error_description, or a nested error object
    // with code and message. The nested one is read only when the flat code is missing, and it
    // then replaces the description too.
    if (code.isEmpty()) {
        const auto error = doc.FindMember("error");
        if (error != doc.MemberEnd() && error->value.IsObject()) {
            code = member_text(error->value, "code");
            description = member_text(error->value, "message");
        }
    }
    if (code.isEmpty())
        return length_only;
    // A code "invalid_request" with the description "bad symbol" reads "invalid_request: bad
    // symbol"; without a description the code stands alone.
    QString text = description.isEmpty() ? code : code + u": "_s + description;
    // Control characters would let an answer forge log lines.
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control)
            c = u' ';
    }
    // One match drops the whole text instead of masking the match. Empty secrets are skipped
    // because contains() is true for an empty string, which would reduce every answer to its
    // length.
    for (const QString& secret : secrets) {
        if (!secret.isEmpty() && text.contains(secret))
            return length_only;
    }
    return text;
}

// Host names are left out of the text on purpose: sign-in reads the text for
// keywords, and a host such as "x.invalid" must not read as a rejected grant.
std::string describe_curl_error(CURLcode code, const std::string& /*host*/, const char* /*detail*/)
{
    const std::string text = curl_easy_strerror(code);
    // The fixed prefixes are this function's own wording, independent of libcurl's, so readers
    // that look for keywords have something stable. Codes not listed here fall through to the TLS
    // test and then to the general prefix.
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
    // The encoded form is pure ASCII, so fromLatin1 loses nothing. Reserved characters are escaped
    // as well: "a/b c" becomes "a%2Fb%20c". Use it on single components, not on a whole URL.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

namespace {

struct CheckedUrl {
    std::string url_text;
    std::string host;
    // Scheme, host and port together; HttpClient counts its running requests under this key.
    std::string host_key;
};

CheckedUrl check_url(const QString& url)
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
    return {parsed.toString(QUrl::FullyEncoded).toStdString(), parsed.host().toStdString(), host_text.toStdString()};
}

curl_slist* header_list(const HttpHeaders& headers, const std::string& content_type)
{
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers)
        list = curl_slist_append(list, (name + ": " + value).c_str());
    if (!content_type.empty())
        list = curl_slist_append(list, ("Content-Type: " + content_type).c_str());
    // A header name with nothing after the colon tells libcurl to leave that header out. Without
    // it, libcurl may send "Expect: 100-continue" with larger POST bodies and wait for the
    // server's go-ahead. The caller frees the returned list once the transfer is over.
    return curl_slist_append(list, "Expect:");
}

// A completion that throws must not cost the others theirs, nor end the loop's thread.
template <class Fn>
void guarded(Fn&& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        log().debug(u"HTTP completion failed: %1"_s.arg(QString::fromUtf8(e.what())));
    } catch (...) {
        log().debug(u"HTTP completion failed"_s);
    }
}

// Everything but the body to send; libcurl copies the strings it is given.
// libcurl's progress callback: calls it often during a transfer and at least
// once a second while waiting; non-zero ends the transfer.
int stop_when_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // Points at the caller's own CancelCheck, which must outlive the transfer. That holds in
    // perform(), which blocks until libcurl is done.
    const auto* cancelled = static_cast<const CancelCheck*>(user);
    return (*cancelled)() ? 1 : 0;
}

void set_request_options(CURL* handle, const std::string& url_text, curl_slist* list, double timeout_s,
                         HttpResponse* response, char* errbuf)
{
    curl_easy_setopt(handle, CURLOPT_URL, url_text.c_str());
    // The same two schemes that check_url accepts, enforced again by libcurl itself.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which does not work in a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, HttpClient::user_agent().c_str());
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    // libcurl takes 0 as "no timeout", so the lower bound turns 0 or a negative value into 1 ms.
    // 2.5 seconds becomes 2500, and the upper bound of 24 hours keeps the value within a 32-bit
    // long.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(std::clamp(timeout_s * 1000.0, 1.0, 86'400'000.0)));
    // The list is not copied, and neither are the response and errbuf pointers below. All of them
    // must stay valid and in place until the transfer has ended.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response->body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &write_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response->headers);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
}

} // namespace

struct HttpClient::Impl {
    int pool_size;
    CURLSH* share = nullptr;
    // One mutex for each kind of data libcurl can share, indexed by curl_lock_data. The callbacks
    // ignore the access mode, so readers exclude one another too.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    std::mutex mutex; // idle handles, per-host gate, default headers
    std::condition_variable gate_cv;
    std::vector<CURL*> idle;
    // Running requests by host_key. An entry is created at 0 on first use and stays in the map
    // after its requests end.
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
    // At least one slot per host; with zero the gate in perform() could never open and each
    // request would wait forever.
    m_impl->pool_size = std::max(1, pool_size);
    m_impl->share = curl_share_init();
    curl_share_setopt(m_impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
    curl_share_setopt(m_impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
    // libcurl keeps this raw pointer for its lock callbacks. Impl sits behind a unique_ptr, so its
    // address stays the same.
    curl_share_setopt(m_impl->share, CURLSHOPT_USERDATA, m_impl.get());
    // Never the connection cache: libcurl does not support sharing it between
    // threads that perform at once. Each pooled handle keeps its own connection.
    curl_share_setopt(m_impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient()
{
    // Handles go before the share, because curl_share_cleanup refuses while an easy handle is
    // still attached. Only idle handles are known here, so no request may be running when the
    // client is destroyed.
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
    // The search ignores case, so a name occurs at most once. A replaced header keeps its place
    // and its first spelling.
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

HttpResponse HttpClient::get(const QString& url, double timeout_s, bool with_defaults, const CancelCheck& cancelled)
{
    return perform(url, nullptr, {}, timeout_s, with_defaults, cancelled);
}

HttpResponse HttpClient::post(const QString& url, const QByteArray& body, const std::string& content_type,
                              double timeout_s, bool with_defaults)
{
    return perform(url, &body, content_type, timeout_s, with_defaults);
}

HttpHeaders HttpClient::default_headers() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->defaults;
}

QString HttpClient::bearer_token() const
{
    // Works on a copy taken under the lock. The scheme is matched without regard to case and 7 is
    // the length of "bearer ", so "Bearer abc" gives "abc".
    for (const auto& [name, value] : default_headers()) {
        if (lower(name) == "authorization" && lower(value).rfind("bearer ", 0) == 0)
            return QString::fromStdString(value.substr(7)).trimmed();
    }
    return {};
}

HttpResponse HttpClient::perform(const QString& url, const QByteArray* post_body, const std::string& content_type,
                                 double timeout_s, bool with_defaults, const CancelCheck& cancelled)
{
    // Checked before a slot is taken, so a refused URL or an early cancel leaves the counts
    // untouched.
    const CheckedUrl target = check_url(url);
    if (cancelled && cancelled())
        throw HttpCancelled();
    Impl& d = *m_impl;
    CURL* handle = nullptr;
    HttpHeaders headers;
    {
        std::unique_lock lock(d.mutex);
        // Waits while this host already has pool_size requests running; other hosts pass. The
        // request's timeout starts only with curl_easy_perform, so time spent here comes on top of
        // it.
        d.gate_cv.wait(lock, [&] { return d.in_flight[target.host_key] < d.pool_size; });
        ++d.in_flight[target.host_key];
        if (!d.idle.empty()) {
            handle = d.idle.back();
            d.idle.pop_back();
        }
        // Copied under the lock, so a header changed from now on affects later requests only.
        if (with_defaults)
            headers = d.defaults;
    }
    auto release = [&](CURL* h) {
        std::lock_guard lock(d.mutex);
        --d.in_flight[target.host_key];
        if (h)
            d.idle.push_back(h);
        // Waiters for all hosts share one condition variable. Waking just one could pick a thread
        // whose host is still full and leave the right one asleep.
        d.gate_cv.notify_all();
    };
    // Reset clears the previous request's options but keeps the handle's live connections, which
    // is what makes pooling worthwhile.
    if (handle)
        curl_easy_reset(handle);
    else
        handle = curl_easy_init();
    if (!handle) {
        release(nullptr);
        throw HttpTransportError(CURLE_OUT_OF_MEMORY, "network error: could not create a request");
    }

    HttpResponse response;
    curl_slist* list = header_list(headers, post_body ? content_type : std::string());
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(handle, CURLOPT_SHARE, d.share);
    set_request_options(handle, target.url_text, list, timeout_s, &response, errbuf);
    if (post_body) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // libcurl does not copy a body given this way. The caller's QByteArray has to stay
        // unchanged until curl_easy_perform returns.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, post_body->constData());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, long(post_body->size()));
    }
    if (cancelled) {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &stop_when_cancelled);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &cancelled);
    }

    const CURLcode code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    // The list is about to be freed and errbuf is a local array, so the handle must not carry
    // either pointer into the pool.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(list);
    // Released before the result is judged, so the slot and the handle are returned whichever
    // exception follows.
    release(handle);
    if (code == CURLE_ABORTED_BY_CALLBACK)
        throw HttpCancelled();
    if (code == CURLE_WRITE_ERROR) // only the body cap refuses a write
        throw HttpTransportError(code,
                                 "network error: answer larger than " + std::to_string(HTTP_MAX_BODY >> 20) + " MB");
    if (code != CURLE_OK)
        throw HttpTransportError(code, describe_curl_error(code, target.host, errbuf));
    return response;
}

// ---------------------------------------------------------------------------

struct HttpMulti::Transfer {
    CURL* easy = nullptr;
    curl_slist* list = nullptr;
    // libcurl holds the addresses of response and errbuf while the transfer runs. Each Transfer
    // therefore lives on the heap, and only the unique_ptr to it is moved.
    HttpResponse response;
    std::string host;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Done done;
};

HttpMulti::HttpMulti() : m_multi(nullptr)
{
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    m_multi = curl_multi_init();
    if (!m_multi)
        throw std::runtime_error("could not create an HTTP multi handle");
}

HttpMulti::~HttpMulti()
{
    // Pending transfers are dropped without calling their done callbacks; close() is the way to
    // have them told.
    for (auto& [easy, transfer] : m_transfers) {
        curl_multi_remove_handle(m_multi, easy);
        curl_easy_cleanup(easy);
        curl_slist_free_all(transfer->list);
    }
    m_transfers.clear();
    curl_multi_cleanup(m_multi);
}

void HttpMulti::get(const QString& url, double timeout_s, const HttpHeaders& headers, Done done)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->done = std::move(done);
    try {
        if (m_closed)
            throw std::runtime_error(m_closed_reason);
        const CheckedUrl target = check_url(url);
        transfer->host = target.host;
        transfer->easy = curl_easy_init();
        if (!transfer->easy)
            throw HttpTransportError(CURLE_OUT_OF_MEMORY, "network error: could not create a request");
        transfer->list = header_list(headers, {});
        set_request_options(transfer->easy, target.url_text, transfer->list, timeout_s, &transfer->response,
                            transfer->errbuf);
        const CURLMcode added = curl_multi_add_handle(m_multi, transfer->easy);
        if (added != CURLM_OK)
            throw HttpTransportError(CURLE_FAILED_INIT, std::string("network error: ") + curl_multi_strerror(added));
    } catch (...) {
        // Failures are reported like completions, never from inside get(), so
        // that a caller starting requests in a loop is not re-entered.
        if (transfer->easy)
            curl_easy_cleanup(transfer->easy);
        curl_slist_free_all(transfer->list);
        // Delivered by run_posted() in a later poll() or in close(), as an empty response plus the
        // exception.
        post([done = std::move(transfer->done), failure = std::current_exception()] { done({}, failure); });
        return;
    }
    CURL* easy = transfer->easy;
    // The map owns the transfer from here until poll(), close() or the destructor takes it out.
    m_transfers.emplace(easy, std::move(transfer));
}

void HttpMulti::post(std::function<void()> fn)
{
    m_posted.push_back(std::move(fn));
}

int HttpMulti::running() const
{
    return int(m_transfers.size());
}

void HttpMulti::wakeup()
{
    // Ends a wait in curl_multi_poll early. libcurl allows this call from another thread while
    // poll() is running.
    curl_multi_wakeup(m_multi);
}

void HttpMulti::poll(int timeout_ms)
{
    int still_running = 0;
    // Gets newly added transfers going first, so that the wait below has their sockets to watch.
    curl_multi_perform(m_multi, &still_running);
    // Posted work is ready to run, so there is no wait while any is queued. A timeout of 0 makes
    // poll() a single pass without waiting.
    if (m_posted.empty() && timeout_ms > 0)
        curl_multi_poll(m_multi, nullptr, 0, timeout_ms, nullptr);
    curl_multi_perform(m_multi, &still_running);

    // Completions run after the message queue is drained: a callback may start new requests.
    std::vector<std::unique_ptr<Transfer>> finished;
    // Runs parallel to finished. The result is copied now because libcurl's message becomes
    // invalid once its handle is removed below.
    std::vector<CURLcode> codes;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        const auto it = m_transfers.find(message->easy_handle);
        if (it == m_transfers.end())
            continue;
        codes.push_back(message->data.result);
        finished.push_back(std::move(it->second));
        // Erased before any callback runs, so running() no longer counts it and a callback that
        // calls get() can change the map freely.
        m_transfers.erase(it);
    }
    for (size_t i = 0; i < finished.size(); ++i) {
        Transfer& t = *finished[i];
        // The order matters: detach from the multi handle, read the status while the easy handle
        // exists, then destroy it. The pointers are cleared so nothing stale is left for the
        // callback's duration.
        curl_multi_remove_handle(m_multi, t.easy);
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        curl_slist_free_all(t.list);
        t.list = nullptr;
        const CURLcode code = codes[i];
        std::exception_ptr failure;
        if (code != CURLE_OK)
            failure = std::make_exception_ptr(HttpTransportError(code, describe_curl_error(code, t.host, t.errbuf)));
        guarded([&] { t.done(failure ? HttpResponse{} : std::move(t.response), failure); });
    }
    // Comes last so that a get() which fails inside one of the callbacks above is reported in this
    // same round.
    run_posted();
}

void HttpMulti::run_posted()
{
    // Runs what was posted so far; anything posted meanwhile waits for the next round.
    std::vector<std::function<void()>> now;
    now.swap(m_posted);
    for (auto& fn : now)
        guarded(fn);
}

void HttpMulti::close(const std::string& reason)
{
    // Set before any callback runs, so a callback that retries through get() is given the closing
    // reason instead of a new transfer.
    m_closed = true;
    m_closed_reason = reason;
    const auto failure = std::make_exception_ptr(std::runtime_error(reason));
    std::map<CURL*, std::unique_ptr<Transfer>> transfers;
    // With the map emptied first, running() is already 0 when the callbacks look, and nothing they
    // do can disturb the loops over the local copy.
    transfers.swap(m_transfers);
    for (auto& [easy, transfer] : transfers) {
        curl_multi_remove_handle(m_multi, easy);
        curl_easy_cleanup(easy);
        curl_slist_free_all(transfer->list);
    }
    // Not a structured binding: clang before 16 cannot capture one.
    for (auto& entry : transfers)
        guarded([&] { entry.second->done({}, failure); });
    // Whatever the failures set off ends here too: nothing new can start.
    for (int round = 0; round < 1000 && !m_posted.empty(); ++round)
        run_posted();
    // A callback that retries on each failure would post forever. After 1000 rounds whatever is
    // left is discarded without being run.
    m_posted.clear();
}

double retry_backoff_seconds(int attempt)
{
    // One generator per thread, seeded on first use, so callers need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> jitter(0.0, 0.5);
    // Attempt 0 gives 1.0 to 1.5 seconds and attempt 3 gives 8.0 to 8.5. The doubling has no cap
    // here, so the caller has to limit the attempts. The random part keeps clients that failed
    // together from retrying together.
    return std::pow(2.0, attempt) + jitter(rng);
}

} // namespace kestrive
