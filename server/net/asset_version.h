// The version that the page writes into the addresses of its styles, script
// and icons ("/r/style.css?v=<version>"), so that they can be cached for a
// year: a changed file changes the address that every new page names.
#ifndef SERVER_NET_ASSET_VERSION_H_
#define SERVER_NET_ASSET_VERSION_H_

#include <string>

namespace kelo::net {

// Twelve hexadecimal digits of a hash over the names and the bytes of every
// regular file below `dir`, walked in name order; files that cannot be read
// count by their name alone. A directory that cannot be walked gives the
// hash of nothing, so the page still names its assets.
std::string AssetVersion(const std::string& dir);

}  // namespace kelo::net

#endif  // SERVER_NET_ASSET_VERSION_H_
