#include "platform/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kvn {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 404 Not Found" -> 404, "Not Found".
bool parseStatusLine(std::string_view line, int& status, std::string& reason) {
  line = trim(line);
  if (line.substr(0, 5) != "HTTP/") return false;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  auto rest = line.substr(sp + 1);
  if (rest.size() < 3) return false;
  int code = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + 3, code);
  if (ec != std::errc() || p != rest.data() + 3 || code < 100) return false;
  rest.remove_prefix(3);
  if (!rest.empty() && rest.front() != ' ') return false;
  status = code;
  reason = std::string(trim(rest));
  return true;
}

// A line whose name is blank once trimmed (a stray CR before the colon) is
// dropped: no field can carry it, and it would not survive being written
// out and read back.
bool parseHeaderLine(std::string_view line, HttpHeaders& headers) {
  line = trim(line);
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto name = trim(line.substr(0, colon));
  if (!name.empty()) headers.add(std::string(name), std::string(trim(line.substr(colon + 1))));
  return true;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Steady = std::chrono::steady_clock;

// What the transfer's callbacks share; they all run on the calling thread.
struct Exchange {
  const HttpOptions* options;
  const HttpBodySink* sink;  // null: the body is kept in response
  HttpResponse response;
  bool tooLarge = false;
  bool headDone = false;
  bool stopped = false;  // the sink said no
  Steady::time_point lastByte = Steady::now();
  enum class Limit { none, idle, head } limit = Limit::none;  // ours that ended it
};

bool blankLine(std::string_view line) {
  return line == "\r\n" || line == "\n";
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->lastByte = Steady::now();
  std::string_view line(data, size * n);
  int status;
  std::string reason;
  // Each response (an interim 100 Continue too) starts with its status line.
  if (parseStatusLine(line, status, reason)) {
    ex->response.status = status;
    ex->response.reason = std::move(reason);
    ex->response.headers = {};
  } else if (blankLine(line)) {
    // The end of a final response's head; trailers come after headDone.
    if (ex->response.status >= 200 && !ex->headDone) {
      ex->headDone = true;
      if (ex->sink && ex->sink->onHead && !ex->sink->onHead(ex->response)) {
        ex->stopped = true;
        return 0;  // aborts with CURLE_WRITE_ERROR
      }
    }
  } else {
    parseHeaderLine(line, ex->response.headers);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->lastByte = Steady::now();
  if (ex->sink) {
    if (ex->sink->onData && !ex->sink->onData(std::string_view(data, size * n))) {
      ex->stopped = true;
      return 0;
    }
    return size * n;
  }
  if (ex->response.body.size() + size * n > ex->options->maxBodyBytes) {
    ex->tooLarge = true;
    return 0;  // aborts with CURLE_WRITE_ERROR
  }
  ex->response.body.append(data, size * n);
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->options->cancel && ex->options->cancel->cancelled() ? 1 : 0;
}

HttpResult failed(HttpFailure f, std::string text) {
  HttpResult r;
  r.failure = f;
  r.error = Error(std::move(text));
  return r;
}

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    auto* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

bool validHeaderPart(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Set in place of a curl code when a limit of ours ended the transfer
// (Exchange::limit says which).
constexpr CURLcode limitReached = CURL_LAST;

// How often to look at the clock: soon after a limit passes.
int pollInterval(const HttpOptions& o) {
  long long ms = 1000;
  for (auto limit : {o.idleTimeout, o.headTimeout})
    if (limit.count() > 0) ms = std::min<long long>(ms, limit.count() / 4);
  return static_cast<int>(std::max<long long>(ms, 1));
}

// Runs the transfer on a multi handle, so a cancel from another thread can
// wake the wait at once instead of at the next progress tick.
CURLcode perform(CURL* easy, Exchange& ex) {
  const std::shared_ptr<HttpCancel>& cancel = ex.options->cancel;
  const auto idle = ex.options->idleTimeout;
  const auto headLimit = ex.options->headTimeout;
  const int pollMs = pollInterval(*ex.options);
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, easy);
  uint64_t hook = 0;
  if (cancel) hook = cancel->addHook([multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  const auto start = Steady::now();
  ex.lastByte = start;
  for (;;) {
    if (cancel && cancel->cancelled()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    const auto now = Steady::now();
    // Each header line counts as data: only the head's own limit ends a
    // head that trickles in.
    if (headLimit.count() > 0 && !ex.headDone && now - start >= headLimit)
      ex.limit = Exchange::Limit::head;
    else if (idle.count() > 0 && now - ex.lastByte >= idle)
      ex.limit = Exchange::Limit::idle;
    if (ex.limit != Exchange::Limit::none) {
      result = limitReached;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int left = 0;
    bool done = false;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        done = true;
      }
    }
    if (done) break;
    curl_multi_poll(multi, nullptr, 0, pollMs, nullptr);
  }
  if (cancel) cancel->removeHook(hook);
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

// "30 s", or in ms below a whole second. People read it in dialogs: a
// no-break space keeps the number and its unit on one row.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "\u00a0s";
  return std::to_string(d.count()) + "\u00a0ms";
}

HttpResult exchange(const std::string& url, const std::string_view* postBody,
                    const std::optional<std::string>& contentType, const HttpOptions& options,
                    const HttpBodySink* sink) {
  initCurlOnce();
  if (options.cancel && options.cancel->cancelled())
    return failed(HttpFailure::Cancelled, "cancelled");
  CurlList headers;
  for (auto& [name, value] : options.headers.all()) {
    if (name.empty() || !validHeaderPart(name) || name.find(':') != std::string::npos ||
        !validHeaderPart(value))
      return failed(HttpFailure::BadRequest, "invalid request header");
    // "Name;" is curl's way to send a header with an empty value.
    if (!headers.add(value.empty() ? name + ";" : name + ": " + value))
      return failed(HttpFailure::BadRequest, "out of memory");
  }
  if (postBody) {
    if (contentType && !validHeaderPart(*contentType))
      return failed(HttpFailure::BadRequest, "invalid content type");
    // Without an explicit value curl would add a form content type.
    headers.add(contentType ? "Content-Type: " + *contentType : "Content-Type:");
    // Send the body straight away, without waiting for a 100 Continue.
    headers.add("Expect:");
  }

  CURL* easy = curl_easy_init();
  if (!easy) return failed(HttpFailure::Transport, "out of memory");
  Exchange ex{&options, sink, {}};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Proxies from the environment would send local-network traffic elsewhere.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
  if (options.timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (postBody) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postBody->data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);

  CURLcode rc = perform(easy, ex);
  curl_easy_cleanup(easy);

  if (rc == CURLE_OK) {
    HttpResult r;
    r.response = std::move(ex.response);
    return r;
  }
  // A cancel wins over whatever the transfer ended with meanwhile.
  if (rc == CURLE_ABORTED_BY_CALLBACK || (options.cancel && options.cancel->cancelled()))
    return failed(HttpFailure::Cancelled, "cancelled");
  if (ex.stopped) return failed(HttpFailure::Stopped, "stopped by the receiver");
  if (rc == limitReached && ex.limit == Exchange::Limit::head)
    return failed(HttpFailure::HeadTimeout,
                  "no complete reply within " + durationText(options.headTimeout));
  if (rc == limitReached)
    return failed(HttpFailure::IdleTimeout, "no data for " + durationText(options.idleTimeout));
  if (rc == CURLE_OPERATION_TIMEDOUT) return failed(HttpFailure::Timeout, "timeout");
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
    return failed(HttpFailure::BadRequest, curl_easy_strerror(rc));
  // Past the head the peer was reached and answered: what broke is the body.
  if (ex.tooLarge || ex.headDone) {
    HttpResult r = ex.tooLarge ? failed(HttpFailure::BodyTooLarge, "response body too large")
                               : failed(HttpFailure::BodyRead, curl_easy_strerror(rc));
    r.response = std::move(ex.response);
    r.response.body.clear();
    return r;
  }
  // curl's description only: its detailed message may quote the URL.
  return failed(HttpFailure::Transport, curl_easy_strerror(rc));
}

}  // namespace

void HttpHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string HttpHeaders::get(std::string_view name) const {
  for (auto& [n, v] : fields_) {
    if (sameName(n, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpHeaders::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [n, v] : fields_) {
    if (sameName(n, name)) out.push_back(v);
  }
  return out;
}

bool HttpHeaders::has(std::string_view name) const {
  for (auto& f : fields_) {
    if (sameName(f.first, name)) return true;
  }
  return false;
}

std::string HttpResponse::statusText() const {
  auto code = std::to_string(status);
  return reason.empty() ? code : code + " " + reason;
}

HttpResult httpGet(const std::string& url, const HttpOptions& options) {
  return exchange(url, nullptr, std::nullopt, options, nullptr);
}

HttpResult httpGetStream(const std::string& url, const HttpOptions& options,
                         const HttpBodySink& sink) {
  return exchange(url, nullptr, std::nullopt, options, &sink);
}

HttpResult httpPost(const std::string& url, std::string_view body,
                    std::optional<std::string> contentType, const HttpOptions& options) {
  return exchange(url, &body, contentType, options, nullptr);
}

std::string serializeHttpResponse(const HttpResponse& r) {
  std::string out = "HTTP/1.1 " + r.statusText() + "\r\n";
  for (auto& [name, value] : r.headers.all()) {
    // The body is stored whole and decoded, so the original framing no
    // longer applies.
    if (sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding")) continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
  out += r.body;
  return out;
}

Error parseHttpResponse(std::string_view bytes, HttpResponse& out) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return Error("incomplete HTTP header");
  auto head = bytes.substr(0, end + 2);
  auto body = bytes.substr(end + 4);
  HttpResponse r;
  auto eol = head.find("\r\n");
  if (!parseStatusLine(head.substr(0, eol), r.status, r.reason))
    return Error("malformed HTTP status line");
  head.remove_prefix(eol + 2);
  std::optional<size_t> length;
  while (!head.empty()) {
    eol = head.find("\r\n");
    auto line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    HttpHeaders one;
    if (!parseHeaderLine(line, one)) return Error("malformed HTTP header line");
    if (one.empty()) continue;
    auto& [name, value] = one.all().front();
    if (sameName(name, "Content-Length")) {
      size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || (length && *length != n))
        return Error("malformed Content-Length");
      length = n;
    }
    r.headers.add(name, value);
  }
  if (length && *length != body.size()) return Error("HTTP body length does not match");
  r.body = std::string(body);
  out = std::move(r);
  return {};
}

}  // namespace kvn
