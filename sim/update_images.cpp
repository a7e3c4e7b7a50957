/*
 * Serves the update-image list and the image itself, with faults set through UpdateImageControls.
 * handle logs each request target, snapshots the controls under the mutex and routes to list or
 * image. image returns a streaming response whose body sendImage writes in chunks, paced, cut
 * short or stalled as the controls say. The bytes are a pure function of their offset, and
 * parseUpdateImageOption maps --update-* options onto the controls.
 */
#include "sim/update_images.h"

#include <algorithm>
#include <charconv>

#include "platform/json.h"

namespace kvn::sim {
namespace {

// Small enough that a rate limit shows as a steady climb.
constexpr std::uint64_t chunkBytes = 64 * 1024;
// With a rate set, each chunk is rate/20 bytes and a pause of this length follows it, giving about
// rate bytes a second.
constexpr auto ratePeriod = std::chrono::milliseconds(50);
// A stall holds the connection this long, or until the server stops.
constexpr auto stallTime = std::chrono::hours(1);

std::string imagePath(const UpdateImageControls& c) {
  return std::string(UpdateImageService::imagePrefix) + std::string(UpdateImageService::imageName) +
         "-" + c.version + ".dmg";
}

void sendImage(BodyStream& out, const UpdateImageControls& c, std::uint64_t total) {
  // For example, --update-rate=100000 gives 5000-byte chunks every 50 ms. A rate under 20 floors
  // at one byte a chunk, so 20 bytes a second. Without a rate, 64 KiB chunks go out with no pause.
  const std::uint64_t chunk = c.rate > 0 ? std::max<std::uint64_t>(1, c.rate / 20) : chunkBytes;
  std::uint64_t sent = 0;
  for (;;) {
    std::uint64_t end = total;
    // A negative stallAfter means no stall. Otherwise sending ends at that many bytes, even when
    // total is larger.
    if (c.stallAfter >= 0) end = std::min(end, static_cast<std::uint64_t>(c.stallAfter));
    if (sent >= end) break;
    const std::uint64_t n = std::min(chunk, end - sent);
    // A false return from write or pause ends the stream at once, with no stall.
    if (!out.write(UpdateImageService::imageBytes(sent, n))) return;
    sent += n;
    if (c.rate > 0 && !out.pause(ratePeriod)) return;
  }
  // Reached only when a stall cut the body short. With total 8000000 and stallAfter 1000000, the
  // first million bytes go out and the connection is then held open without reaching the declared
  // length.
  if (sent < total) out.pause(stallTime);
}

// Like parseNumber in options.cpp, but 64-bit and with no upper bound.
bool parseCount(const std::string& s, std::int64_t min, std::int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && out >= min;
}

}  // namespace

std::string UpdateImageService::recordJson(const UpdateImageControls& c) {
  std::string url = imagePath(c);
  // Glued to the base address this names a user "127.0.0.1:port" at 127.0.0.2.
  if (c.foreignUrl) url = "@127.0.0.2" + url;
  JsonWriter w;
  w.beginObject()
      .field("Name", imageName)
      .field("Version", c.version)
      .field("Size", c.size)
      .field("URL", url)
      .endObject();
  return w.take();
}

std::string UpdateImageService::imageBytes(std::uint64_t offset, std::size_t n) {
  // Each byte depends only on its absolute offset, so the body is the same however it is chunked,
  // and a download can be checked against imageBytes(0, size).
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t at = offset + i;
    out[i] = static_cast<char>((at ^ (at >> 8) ^ (at >> 16)) * 31 + 7);
  }
  return out;
}

HttpResponse UpdateImageService::handle(const HttpRequest& request) {
  UpdateImageControls c;
  {
    std::lock_guard g(mutex_);
    // Every request is recorded, including non-GET ones and unknown paths, so awaitHits counts
    // them all.
    targets_.push_back(request.target);
    // The controls are copied once, so a concurrent setControls cannot change a request halfway
    // through.
    c = controls_;
  }
  // Notified after the lock is released, waking any awaitHits caller.
  changed_.notify_all();
  if (request.method != "GET") return textResponse(405, "method not allowed\n");
  std::string_view target = request.target;
  const size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (path == listPath) return list(q == std::string_view::npos ? "" : target.substr(q + 1), c);
  // Any .dmg name under the prefix gets the image; the version in the name is not compared with
  // the advertised one.
  if (path.starts_with(imagePrefix) && path.ends_with(".dmg")) return image(c);
  return textResponse(404, "not found\n");
}

HttpResponse UpdateImageService::list(std::string_view query, const UpdateImageControls& c) const {
  HttpResponse r;
  // The order of precedence is a failure status, then a fixed body, then the real record for
  // Name=imageName and Stage=stable, and otherwise an empty list.
  if (c.status != 0) {
    r = textResponse(c.status, "simulated failure\n");
  } else if (c.listBody) {
    r = jsonResponse(*c.listBody);
  } else if (queryParam(query, "Name") == imageName && queryParam(query, "Stage") == "stable") {
    r = jsonResponse("[" + recordJson(c) + "]");
  } else {
    r = jsonResponse("[]");
  }
  // The delay applies to every list answer, failures included.
  r.delay = c.delay;
  return r;
}

HttpResponse UpdateImageService::image(const UpdateImageControls& c) {
  // An image failure status is returned at once, without any delay.
  if (c.imageStatus != 0) return textResponse(c.imageStatus, "simulated failure\n");
  HttpResponse r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  // The record advertises c.size, while the body and its declared length use this total: size
  // 8000000 with --update-short=1000 sends 7999000 bytes. The clamp at 0 stops a large shortBy
  // from going negative.
  const std::int64_t total = std::max<std::int64_t>(0, c.size - c.shortBy + c.longBy);
  r.streamLength = static_cast<std::uint64_t>(total);
  // c is captured by value, so the stream keeps this request's controls after handle returns.
  r.stream = [c, total](BodyStream& out) { sendImage(out, c, static_cast<std::uint64_t>(total)); };
  r.headLineGap = c.headLineGap;
  r.headFillerLines = c.headFillerLines;
  return r;
}

void UpdateImageService::setControls(const UpdateImageControls& c) {
  std::lock_guard g(mutex_);
  controls_ = c;
}

UpdateImageControls UpdateImageService::controls() const {
  std::lock_guard g(mutex_);
  return controls_;
}

std::vector<std::string> UpdateImageService::targets() const {
  std::lock_guard g(mutex_);
  return targets_;
}

bool UpdateImageService::awaitHits(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns true once at least n requests have been recorded, counting those seen before the call,
  // and false on timeout.
  return changed_.wait_for(lock, timeout, [&] { return targets_.size() >= n; });
}

UpdateImageServer::UpdateImageServer(const std::string& address, std::uint16_t port)
    : server_(address, port, [this](const HttpRequest& r) { return service_.handle(r); }) {}

std::string parseUpdateImageOption(const std::string& name, const std::string& value, bool hasValue,
                                   UpdateImageControls& c) {
  std::int64_t n = 0;
  // Parses value as a whole number of at least min and casts it into the field's own type. A
  // missing value also gives "not a number".
  auto count = [&](std::int64_t min, auto& field) -> std::string {
    if (!hasValue || !parseCount(value, min, n)) return "not a number";
    field = static_cast<std::remove_reference_t<decltype(field)>>(n);
    return {};
  };
  auto status = [&](int& field) -> std::string {
    // Accepts 100–599 only.
    if (!hasValue || !parseCount(value, 100, n) || n > 599) return "not an HTTP status";
    field = static_cast<int>(n);
    return {};
  };
  // An empty or missing version, or --update-foreign-url given a value, falls through to "unknown
  // option".
  if (name == "--update-version" && hasValue && !value.empty()) {
    c.version = value;
    return {};
  }
  if (name == "--update-foreign-url" && !hasValue) {
    c.foreignUrl = true;
    return {};
  }
  if (name == "--update-size") return count(1, c.size);
  if (name == "--update-rate") return count(0, c.rate);
  if (name == "--update-stall") return count(0, c.stallAfter);
  if (name == "--update-short") return count(1, c.shortBy);
  if (name == "--update-long") return count(1, c.longBy);
  if (name == "--update-status") return status(c.status);
  if (name == "--update-image-status") return status(c.imageStatus);
  // Both are milliseconds of at least 0, stored as the list delay or as the gap between head
  // lines.
  if (name == "--update-delay-ms" || name == "--update-head-trickle-ms") {
    std::int64_t ms = 0;
    if (std::string why = count(0, ms); !why.empty()) return why;
    (name == "--update-delay-ms" ? c.delay : c.headLineGap) = std::chrono::milliseconds(ms);
    return {};
  }
  if (name == "--update-head-lines") return count(0, c.headFillerLines);
  return "unknown option";
}

std::string updateImageUsage() {
  return "The update images, under /api/v1/images and /images/ on the locator's port:\n"
         "  --update-version=V         the newest image's Version (default 12: no offer)\n"
         "  --update-size=N            its Size in bytes (default 8000000)\n"
         "  --update-rate=N            send the image at N bytes a second\n"
         "  --update-stall=N           stop sending the image after N bytes\n"
         "  --update-status=CODE       answer the list with this status (500)\n"
         "  --update-image-status=CODE answer the image with this status (404)\n"
         "  --update-delay-ms=N        answer the list after N ms\n"
         "  --update-head-trickle-ms=N send the image's head one line every N ms\n"
         "  --update-head-lines=N      with N filler lines (default 100)\n"
         "  --update-short=N           the image ends N bytes before its Size\n"
         "  --update-long=N            the image goes on N bytes past its Size\n"
         "  --update-foreign-url       the record's URL names another host\n";
}

}  // namespace kvn::sim
