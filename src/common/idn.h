// Conversion of internationalised domain names (IDNA 2003) and of the domain part of e-mail
// addresses to their ASCII form, in a class-based form that throws and a plain-function form that
// returns null and sets idn_errno. Running out of memory inside the conversion throws
// std::bad_alloc (class form) or ends the process with status 1 (plain form).
#ifndef MAILVANE_COMMON_IDN_H
#define MAILVANE_COMMON_IDN_H

#include <exception>
#include <string>

namespace zavik {
namespace idn {

// A conversion refused by the IDNA library; code() is the library's result code.
class IdnaError : public std::exception {
public:
    explicit IdnaError(int code) : code_(code) {}
    ~IdnaError() override = default;
    int code() const noexcept { return code_; }
    const char* what() const noexcept override;

private:
    int code_;
};

// The ASCII (Punycode) form of a domain name given in UTF-8.
std::string toAscii(const std::string& name);
// The address with its domain part, after the first "@", in ASCII form; the local part is kept
// as it is, and an address without "@" is returned unchanged.
std::string emailToAscii(const std::string& address);
// The UTF-8 form of a domain name given in ASCII form.
std::string toUtf8(const std::string& name);

} // namespace idn
} // namespace zavik

extern "C" {

// Result code of the last failed plain conversion.
extern int idn_errno;

// The ASCII form of name, allocated with malloc; null with idn_errno set when it is refused.
char* idn_toascii(const char* name);
// "local@ascii-domain", allocated with malloc; null when the address has no "@" or the domain is
// refused (idn_errno set then).
char* idn_email_toascii(const char* address);
// The message for an IDNA result code; "Unknown error" for codes outside the library's list.
const char* idn_strerror(int code);
}

#endif
