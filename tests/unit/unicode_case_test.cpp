#include "core/unicode_case.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "temp_dir.h"

namespace {

using namespace std::string_literals;

struct CaseRow {
    std::string text;
    std::string upper;
};

const CaseRow kRows[] = {
    {"info", "INFO"},
    {"Warning", "WARNING"},
    {"stra\xC3\x9F"
     "e",
     "STRASSE"},                               // ß becomes two letters
    {"\xEF\xAC\x81le", "FILE"},                // the ligature ﬁ becomes F I
    {"\xC7\x86", "\xC7\x84"},                  // ǆ -> Ǆ
    {"\xC4\xB1", "I"},                         // dotless ı
    {"i\xCC\x87", "I\xCC\x87"},                // i + combining dot above keeps its dot
    {"\xD0\xB4\xD0\xB0", "\xD0\x94\xD0\x90"},  // да -> ДА
    {"a\0b"s, "A\0B"s},
    {"", ""},
};

void expect_rows() {
    for (const CaseRow& row : kRows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(kp::upper_case(row.text), row.upper);
    }
}

// Switches LC_CTYPE to a locale with its own casing rules for the test's
// lifetime, compiling the locale into a scratch folder when the system lacks it.
class InLocale {
  public:
    explicit InLocale(const char* source) {
        const std::string name = std::string(source) + ".UTF-8";
        if (std::setlocale(LC_CTYPE, name.c_str()) != nullptr) {
            active_ = true;
            return;
        }
        const std::string command = "localedef -i " + std::string(source) + " -f UTF-8 " +
                                    folder_.path() + "/" + name + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return;
        g_setenv("LOCPATH", folder_.path().c_str(), TRUE);
        active_ = std::setlocale(LC_CTYPE, name.c_str()) != nullptr;
    }
    ~InLocale() {
        std::setlocale(LC_CTYPE, "C");
        g_unsetenv("LOCPATH");
    }
    InLocale(const InLocale&) = delete;
    InLocale& operator=(const InLocale&) = delete;

    bool active() const { return active_; }

  private:
    kp::test::TempDir folder_;
    bool active_ = false;
};

TEST(UpperCase, MapsFullUnicodeCasing) {
    expect_rows();
}

TEST(UpperCase, GivesTheSameAnswerInLocalesWithTheirOwnRules) {
    int tried = 0;
    for (const char* locale : {"tr_TR", "az_AZ", "lt_LT"}) {
        SCOPED_TRACE(locale);
        const InLocale switched(locale);
        if (!switched.active())
            continue;
        ++tried;
        expect_rows();
    }
    if (tried == 0)
        GTEST_SKIP() << "no Turkish, Azeri or Lithuanian locale can be made here";
}

}  // namespace
