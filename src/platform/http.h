#pragma once
// HTTP(S) client. Callable from any number of threads at once; each call is
// one exchange on its own connection. Certificates are always verified.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "platform/error.h"

namespace kvn {

// Header fields in the order given; names compare without regard to case and
// a name may occur more than once.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  std::string get(std::string_view name) const;  // the first value; "" when absent
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  friend bool operator==(const HttpHeaders&, const HttpHeaders&) = default;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

using HttpCancel = CancelToken;

struct HttpOptions {
  // One deadline for the whole exchange: connect, send, reply, body.
  // Zero: no deadline.
  std::chrono::milliseconds timeout{0};
  // A longer body fails the exchange (HttpFailure::BodyTooLarge).
  size_t maxBodyBytes = 16u << 20;
  std::shared_ptr<HttpCancel> cancel;
  HttpHeaders headers;  // extra request headers
  // Trust this PEM CA file instead of the system's (tests).
  std::string caFile;
  // No byte received for this long ends the exchange
  // (HttpFailure::IdleTimeout). Zero: no limit.
  std::chrono::milliseconds idleTimeout{0};
  // The final response's head not complete this long after the start ends
  // the exchange (HttpFailure::HeadTimeout), however steadily it trickles
  // in. Zero: no limit.
  std::chrono::milliseconds headTimeout{0};
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the phrase as the server sent it
  HttpHeaders headers;
  std::string body;
  // "500 Internal Server Error"; just the code when the reason is empty.
  std::string statusText() const;
  friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

enum class HttpFailure {
  None,
  Timeout,       // error text "timeout"
  Cancelled,     // error text "cancelled"
  Transport,     // connect, reset, TLS, malformed reply: the library's description
  BodyTooLarge,  // "response body too large"
  BadRequest,    // the request could not be formed
  IdleTimeout,   // "no data for 30 s" (a no-break space before the unit): nothing
                 // arrived for HttpOptions::idleTimeout
  Stopped,       // "stopped by the receiver": a body sink returned false
  BodyRead,      // the head arrived, then the body broke off: the library's description
  HeadTimeout,   // "no complete reply within 30 s" (the same blank): headTimeout passed
};

struct HttpResult {
  HttpFailure failure = HttpFailure::None;
  Error error;  // set exactly when failure != None
  // Complete only when ok(). After BodyRead and BodyTooLarge it holds the
  // head that arrived (status, reason, headers) and no body.
  HttpResponse response;
  bool ok() const { return failure == HttpFailure::None; }
};

HttpResult httpGet(const std::string& url, const HttpOptions& options = {});
// contentType none: no Content-Type header at all.
HttpResult httpPost(const std::string& url, std::string_view body,
                    std::optional<std::string> contentType, const HttpOptions& options = {});

// Where a streamed body goes: piece by piece as it arrives, never kept whole.
struct HttpBodySink {
  // Runs once, when the final response's head has arrived (its body still
  // empty). False ends the exchange there (HttpFailure::Stopped).
  std::function<bool(const HttpResponse& head)> onHead;
  // Each piece of the body, in order. False ends the exchange
  // (HttpFailure::Stopped).
  std::function<bool(std::string_view piece)> onData;
};

// A GET whose body goes to sink; the result's body stays empty and
// maxBodyBytes does not apply. The sink runs on the calling thread.
HttpResult httpGetStream(const std::string& url, const HttpOptions& options,
                         const HttpBodySink& sink);

// The response as an HTTP/1.1 message: status line, the headers as received
// but with the framing headers replaced by one Content-Length (written last),
// blank line, body. It parses back to the same bytes.
std::string serializeHttpResponse(const HttpResponse& response);
// The reverse of serializeHttpResponse.
Error parseHttpResponse(std::string_view bytes, HttpResponse& out);

}  // namespace kvn
