#pragma once
#include <string>

namespace kvn {

// Case mapping of the ASCII letters only, whatever the locale: product
// codes, UIDs and host names are ASCII.
std::string lower(std::string s);
std::string upper(std::string s);

}  // namespace kvn
