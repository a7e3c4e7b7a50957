#pragma once
#include <string_view>

namespace kvn {

// Input matchers. Each is true when its pattern matches somewhere in the
// text; the anchors decide how much must match. "$" is the very end of the
// text (a final line break is not the end) and "." is anything but a line
// break.

// Exactly 8 hexadecimal digits, either case.
bool IsUID(std::string_view s);
// A service instance name ending in "-<12 hex>._kvn-zn{w,b,e}._tcp.local",
// with or without a final ".".
bool IsMDNSHost(std::string_view s);
// A TXT record "http_URL=http://...-<12 hex>.local" on one line.
bool IsMDNSInfoValid(std::string_view s);
// One or more digits 0-9 and nothing else.
bool IsDecimal(std::string_view s);
// An optional "-" and one or more digits.
bool IsNum(std::string_view s);

}  // namespace kvn
