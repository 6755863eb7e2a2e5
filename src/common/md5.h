// MD5 (RFC 1321), for the names of hashed lock files only: the name is what other programs that
// lock the same paths compute, so the digest is fixed; nothing here is a security measure.
#ifndef MAILVANE_COMMON_MD5_H
#define MAILVANE_COMMON_MD5_H

#include <string>
#include <string_view>

namespace zavik {

// The digest of TEXT as 32 lower-case hex digits.
std::string md5Hex(std::string_view text);

} // namespace zavik

#endif
