// IDNA conversions through the real libidn, in the throwing and in the plain form.
#include "common/idn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Deleter that frees the strings returned by the plain C calls with std::free, so each result is
// released even when an expectation fails.
struct Free {
    void operator()(char* p) const { std::free(p); }
};
using Owned = std::unique_ptr<char, Free>;

// Turns a null result into the text "(null)", so a refusal and a converted name compare in one
// EXPECT_EQ and both show readably in the failure message.
std::string orNull(const Owned& p) {
    return p ? p.get() : "(null)";
}

// Sixty-four characters, one more than the 63 octets a DNS label may hold, so any name containing
// it is refused with the length code.
const std::string kLongLabel(64, 'a');

// Refused names and the code libidn gives for each.
struct Refused {
    std::string name;
    int code;
    const char* text;
};
// Each entry is checked in both forms: the class form must throw IdnaError with this code and
// text, and the plain form must return null and set idn_errno to the same code. An empty label, as
// in "a..example", gives the same length error as an overlong one.
const Refused kRefused[] = {
    {"\xc8\xa1.example", 1, "Stringprep error"}, // unassigned in the IDNA 2003 tables
    {kLongLabel + ".example", 5, "Invalid length"},
    {"a..example", 5, "Invalid length"},
    {"\xff\xfe.example", 9, "Iconv error"}, // not UTF-8
};

} // namespace

TEST(IdnToAscii, ConvertsAndRoundTrips) {
    EXPECT_EQ(zavik::idn::toAscii("b\xc3\xbc"
                                  "cher.example"),
              "xn--bcher-kva.example");
    EXPECT_EQ(zavik::idn::toAscii("plain.example"), "plain.example");
    EXPECT_EQ(zavik::idn::toUtf8("xn--bcher-kva.example"), "b\xc3\xbc"
                                                           "cher.example");

    // The plain C form must give the same result as the class form for the same input.
    Owned plain(idn_toascii("b\xc3\xbc"
                            "cher.example"));
    EXPECT_EQ(orNull(plain), "xn--bcher-kva.example");
}

TEST(IdnToAscii, RefusedNamesCarryTheLibraryCode) {
    for (const Refused& r : kRefused) {
        try {
            zavik::idn::toAscii(r.name);
            ADD_FAILURE() << r.name << " was accepted";
        } catch (const zavik::idn::IdnaError& e) {
            EXPECT_EQ(e.code(), r.code) << r.name;
            EXPECT_STREQ(e.what(), r.text);
        }
        // idn_errno is cleared before each plain call, so a code left by an earlier case cannot
        // satisfy the check.
        idn_errno = 0;
        EXPECT_EQ(Owned(idn_toascii(r.name.c_str())), nullptr) << r.name;
        EXPECT_EQ(idn_errno, r.code) << r.name;
    }
}

TEST(IdnEmailToAscii, ConvertsOnlyTheDomainPart) {
    struct Case {
        std::string address;
        std::string classForm;
        const char* plainForm;
    };
    // The forms differ where there is no '@': the class form returns such input, and the empty
    // string, unchanged, while the plain form returns null.
    const Case cases[] = {
        {"J\xc3\xbcrgen@b\xc3\xbc"
         "cher.example",
         "J\xc3\xbcrgen@xn--bcher-kva.example", "J\xc3\xbcrgen@xn--bcher-kva.example"},
        {"user@plain.example", "user@plain.example", "user@plain.example"},
        {"b\xc3\xbc"
         "cher.example",
         "b\xc3\xbc"
         "cher.example",
         nullptr},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zavik::idn::emailToAscii(c.address), c.classForm);
        EXPECT_EQ(orNull(Owned(idn_email_toascii(c.address.c_str()))),
                  c.plainForm != nullptr ? c.plainForm : "(null)");
    }

    // Only the domain part is converted, so an overlong label there fails both forms, the plain
    // one with code 5 as in kRefused.
    const std::string bad = "user@" + kLongLabel + ".example";
    EXPECT_THROW(zavik::idn::emailToAscii(bad), zavik::idn::IdnaError);
    idn_errno = 0;
    EXPECT_EQ(Owned(idn_email_toascii(bad.c_str())), nullptr);
    EXPECT_EQ(idn_errno, 5);
}

TEST(IdnStrerror, CodesOutsideTheLibraryListAreUnknown) {
    EXPECT_STREQ(idn_strerror(0), "Success");
    EXPECT_STREQ(idn_strerror(201), "Cannot allocate buffer");
    // Codes just beside the known ones, below 0, above 9 and around 201, all give the generic
    // text.
    for (int code : {-1, 10, 200, 202})
        EXPECT_STREQ(idn_strerror(code), "Unknown error") << code;
}
