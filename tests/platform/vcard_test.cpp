#include <gtest/gtest.h>

#include "platform/vcard.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

std::string fixture(const std::string& name) {
    return testing::slurp(std::string(VOCALET_FIXTURES_DIR) + "/contacts/" + name);
}

TEST(VCardReader, EachVersionOfTheFormat) {
    struct Case {
        std::string file;
        ContactRecord expected;
    };
    const std::vector<Case> cases = {
        // CRLF, quoted-printable UTF-8 with a soft line break, the bare 2.1 parameter.
        {"vcard21_quoted_printable.vcf", {"Jörg", "Müller", "Yorg", "Mueller"}},
        // A byte-order mark, LF, lower-case names, lines folded with a space and a tab, escapes.
        {"vcard30_bom_folded.vcf", {"Siobhán", "Ní Bhriain", "Shivawn", "nee, bree-an"}},
        // Groups, parameters with a quoted colon, mixed case, no line end after the card.
        {"vcard40_groups.vcf", {"Jinping", "Xi", "Jin Ping", "Shee"}},
    };
    for (const auto& c : cases) {
        auto result = readVCards(fixture(c.file));
        EXPECT_TRUE(result.problems.empty()) << c.file;
        ASSERT_EQ(result.contacts.size(), 1u) << c.file;
        EXPECT_EQ(result.contacts[0], c.expected) << c.file;
    }
}

TEST(VCardReader, ABrokenCardIsLeftOutAndTheNextOneRead) {
    const std::string text =
        "BEGIN:VCARD\nVERSION:3.0\nN:Lost;Card;;;\n"  // no END:VCARD
        "BEGIN:VCARD\nVERSION:3.0\nN:Doe;Jane;;;\nX-PHONETIC-LAST-NAME:Doh\nEND:VCARD\n"
        "BEGIN:VCARD\nVERSION:3.0\nN:Bad;Line;;;\nthis line has no colon\nEND:VCARD\n"
        "some text between cards\n"
        "BEGIN:VCARD\nVERSION:3.0\nN:Escaped\\;Semi;Al\\,Bert,Alfie\nN:Second;Ignored\nEND:VCARD\n"
        "BEGIN:VCARD\nN:Unfinished;At;;;\n";
    auto result = readVCards(text);
    ASSERT_EQ(result.contacts.size(), 2u);
    EXPECT_EQ(result.contacts[0], (ContactRecord{"Jane", "Doe", "", "Doh"}));
    EXPECT_EQ(result.contacts[1], (ContactRecord{"Al,Bert", "Escaped;Semi", "", ""}));
    EXPECT_EQ(result.problems, (std::vector<std::string>{"card 1 has no END:VCARD", "card 3: a line without \":\"",
                                                         "card 5 has no END:VCARD"}));
    EXPECT_TRUE(readVCards("").contacts.empty());
    // vCard 2.1 in another character set.
    auto latin1 = readVCards("BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=F6rg\r\n"
                             "X-PHONETIC-LAST-NAME;CHARSET=ISO-8859-1:M\xFC\r\nEND:VCARD\r\n");
    ASSERT_EQ(latin1.contacts.size(), 1u);
    EXPECT_EQ(latin1.contacts[0], (ContactRecord{"Jörg", "Müller", "", "Mü"}));
    EXPECT_TRUE(readVCards("\xEF\xBB\xBF").problems.empty());
}

}  // namespace
}  // namespace vocalet
