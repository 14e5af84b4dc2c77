// The extra command-line switches of a dataset run: shell-like splitting and the record the
// console program's parser makes of them.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane_capture/ui/app_detail.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace mc = morvane_capture;
namespace detail = morvane_capture::ui::detail;
namespace fs = std::filesystem;
using mc::testing::error_message;

namespace {

// Converts the words to std::string so that they can be compared with the tables below and printed
// when a check fails. An exception from split_expert_options passes through unchanged.
std::vector<std::string> split(const QString& text) {
    std::vector<std::string> words;
    for (const QString& w : detail::split_expert_options(text)) words.push_back(w.toStdString());
    return words;
}

// A quote opens a quoted word only at the start of a word, and the closing quote ends that word at
// once: "a b"c gives two words, the first still with its quotes. Inside a word that began without
// one, a quote is an ordinary character, so x"y z" breaks at the space. Backslashes and # have no
// special meaning, and an empty pair of quotes is still a word.
TEST(ExpertOptions, SplitsLikeAShellWithoutEscapes) {
    struct Case {
        QString text;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases{
        {"a  b", {"a", "b"}},
        {" \t--workers\r\n8 ", {"--workers", "8"}},
        {R"("a b"c)", {R"("a b")", "c"}},
        {R"(x"y z")", {R"(x"y)", R"(z")"}},
        {R"('it''s')", {"'it'", "'s'"}},
        {R"(C:\x\y)", {R"(C:\x\y)"}},
        {"#", {"#"}},
        {"a # b", {"a", "#", "b"}},
        {R"("")", {R"("")"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.text), c.words) << c.text.toStdString();

    // In the last two texts the quote follows a space, so it starts a word and needs a partner.
    // The x"y of the table above passes because its quote stands inside the word.
    for (const QString& unclosed : {QStringLiteral("'open"), QStringLiteral(R"(a "b c)"), QStringLiteral(R"(x "y)")}) {
        EXPECT_EQ(error_message<std::invalid_argument>([&] { detail::split_expert_options(unclosed); }),
                  "No closing quotation")
            << unclosed.toStdString();
    }
}

TEST(ExpertOptions, RecordFromTheParserOrTheSentenceForTheUser) {
    const fs::path folder = "/data/scan";
    const std::string parser = "Expert command-line options: ";
    // A row with an error expects that exact sentence. A row without one expects the default
    // record, altered by change if that is set; an empty change means that the switches leave
    // every default as it is.
    struct Case {
        QString text;
        std::string error;  // empty: the text is accepted
        std::function<void(mc::ProcessingOptions&)> change = {};
    };
    // Switches may be shortened to a prefix that fits just one of them, which is why --he and
    // --vers count as help and version. --flat fits two and is refused. A help or version switch
    // is refused wherever it stands, even after valid switches or in quotes.
    const std::vector<Case> cases{
        {"", ""},
        {" \n\t ", ""},
        // Switches of fields the window overrides parse to the parser's defaults, which are the record's.
        {"--flat-level all --backend auto --depth-source normal", ""},
        {"--nodepth --noflat", "", [](auto& o) { o.nodepth = o.noflat = true; }},
        {"--resolution 4096 --workers 8", "", [](auto& o) { o.resolution_in_pixels = 4096, o.workers = 8; }},
        {R"(--basename "my name")", "", [](auto& o) { o.basename = "my name"; }},
        {R"(--basename 'my name')", "", [](auto& o) { o.basename = "my name"; }},
        // A quote joined by "=" stays in the word; validate() refuses the name later.
        {R"(--basename="ab")", "", [](auto& o) { o.basename = R"("ab")"; }},
        {R"(--basename="a b")", parser + R"(unrecognized arguments: b")"},
        {R"(--lightsfile "C:\cal\lights.json")", "", [](auto& o) { o.lights_file = R"(C:\cal\lights.json)"; }},
        {"--generateflat --flat-level fine", "",
         [](auto& o) { o.generateflat = o.generateflat_variants = true, o.flatten_level = "fine"; }},
        // Refused later by validate(), not here.
        {"--resolution -5", "", [](auto& o) { o.resolution_in_pixels = -5; }},
        {"--help", detail::HELP_SWITCH_REFUSAL},
        {R"("--help")", detail::HELP_SWITCH_REFUSAL},
        {"--he", detail::HELP_SWITCH_REFUSAL},
        {"--vers", detail::HELP_SWITCH_REFUSAL},
        {"-h", detail::HELP_SWITCH_REFUSAL},
        {"--workers 2 --version", detail::HELP_SWITCH_REFUSAL},
        {"--nodepth stray", parser + "unrecognized arguments: stray"},
        {"--workers x", parser + "argument --workers: invalid int value: 'x'"},
        {"--workers", parser + "argument --workers: expected one argument"},
        {"--flat", parser + "ambiguous option: --flat could match --flatradius, --flat-level"},
        {"--backend gpu", parser + "argument --backend: invalid choice: 'gpu' (choose from 'auto', 'cpu')"},
        {"--nodepth 'open", "Expert command-line options are invalid: No closing quotation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        if (!c.error.empty()) {
            EXPECT_EQ(error_message<std::invalid_argument>([&] { detail::expert_options_record(folder, c.text); }),
                      c.error);
            continue;
        }
        // The whole record is compared, so a switch that also alters a field it should leave alone
        // fails here too.
        mc::ProcessingOptions expected;
        expected.path = folder;
        if (c.change) c.change(expected);
        EXPECT_EQ(detail::expert_options_record(folder, c.text), expected);
    }
}

TEST(ExpertOptions, SplittingFailureTravelsAsTheCause) {
    try {
        detail::expert_options_record("/data/scan", u"--basename \"unfinished");
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        // The exception is caught as std::invalid_argument, which knows nothing of a cause. The
        // cast finds the std::nested_exception part of the thrown object, if it has one, and gives
        // null otherwise; the assertion then stops the test before the pointer is used.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        ASSERT_NE(nested, nullptr);
        EXPECT_EQ(error_message<std::invalid_argument>([&] { nested->rethrow_nested(); }), "No closing quotation");
    }
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
