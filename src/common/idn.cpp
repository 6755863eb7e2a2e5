// IDNA conversions of domain names and of the domain part of e-mail addresses, on libidn.
//
// The class form throws IdnaError for a refused name and std::bad_alloc when memory runs out;
// the plain form returns null with idn_errno set for a refused name and ends the process when
// memory runs out. The local part of an address is never converted.
#include "common/idn.h"

#include "common/liblog.h"

#include <idn-free.h>
#include <idna.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

int idn_errno = 0;

namespace {

struct IdnFree {
    void operator()(char* p) const { idn_free(p); }
};
using IdnText = std::unique_ptr<char, IdnFree>;

using Converter = int (*)(const char*, char**, int);

std::string convert(Converter fn, const std::string& name) {
    char* raw = nullptr;
    int rc = fn(name.c_str(), &raw, 0);
    IdnText out(raw);
    if (rc != IDNA_SUCCESS) {
        throw zavik::idn::IdnaError(rc);
    }
    if (!out) {
        throw std::bad_alloc();
    }
    return std::string(out.get());
}

// The ASCII form of domain in a malloc'd string, or null with idn_errno set.
char* domainToAscii(const char* domain) {
    char* raw = nullptr;
    int rc = idna_to_ascii_8z(domain, &raw, 0);
    if (rc == IDNA_MALLOC_ERROR) {
        messlog2(1, 1, "Allocation failed");
    }
    if (rc != IDNA_SUCCESS) {
        idn_free(raw);
        idn_errno = rc;
        return nullptr;
    }
    return raw;
}

} // namespace

namespace zavik {
namespace idn {

const char* IdnaError::what() const noexcept {
    return idn_strerror(code_);
}

std::string toAscii(const std::string& name) {
    return convert(idna_to_ascii_8z, name);
}

std::string toUtf8(const std::string& name) {
    return convert(idna_to_unicode_8z8z, name);
}

std::string emailToAscii(const std::string& address) {
    std::string::size_type at = address.find('@');
    if (at == std::string::npos) {
        return address;
    }
    return address.substr(0, at + 1) + toAscii(address.substr(at + 1));
}

} // namespace idn
} // namespace zavik

char* idn_toascii(const char* name) {
    return domainToAscii(name);
}

char* idn_email_toascii(const char* address) {
    const char* at = std::strchr(address, '@');
    if (at == nullptr) {
        return nullptr;
    }
    IdnText domain(domainToAscii(at + 1));
    if (!domain) {
        return nullptr;
    }
    return asprintf_safe("%.*s@%s", static_cast<int>(at - address), address, domain.get());
}

const char* idn_strerror(int code) {
    switch (code) {
    case IDNA_SUCCESS:
        return "Success";
    case IDNA_STRINGPREP_ERROR:
        return "Stringprep error";
    case IDNA_PUNYCODE_ERROR:
        return "Punycode error";
    case IDNA_CONTAINS_NON_LDH:
        return "Contains non-LDH characters";
    case IDNA_CONTAINS_MINUS:
        return "Contains minus";
    case IDNA_INVALID_LENGTH:
        return "Invalid length";
    case IDNA_NO_ACE_PREFIX:
        return "ACE prefix not found";
    case IDNA_ROUNDTRIP_VERIFY_ERROR:
        return "Verify error";
    case IDNA_CONTAINS_ACE_PREFIX:
        return "ACE prefix found";
    case IDNA_ICONV_ERROR:
        return "Iconv error";
    case IDNA_MALLOC_ERROR:
        return "Cannot allocate buffer";
    default:
        return "Unknown error";
    }
}
