// The extra command-line switches of a dataset run, read by the console program's own parser.
#include <string>
#include <utility>

#include "morvane_capture/cli.h"
#include "morvane_capture/ui/app_detail.h"

namespace morvane_capture::ui::detail {

namespace {

// Turns the free text of extra switches into a ProcessingOptions record. split_expert_options cuts
// the text into tokens that keep their quotes; expert_options_record takes off the enclosing pair,
// puts the folder in front and gives the list to the command-line parser. An unclosed quote, a
// help or version switch and a reported parser error all leave as std::invalid_argument.
bool is_separator(QChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// One pair of enclosing quotes goes; a lone quote or mismatched ends stay.
QString without_enclosing_quotes(const QString& token) {
    if (token.size() >= 2 && token.front() == token.back() && (token.front() == u'"' || token.front() == u'\'')) {
        return token.mid(1, token.size() - 2);
    }
    return token;
}

}  // namespace

std::vector<QString> split_expert_options(QStringView text) {
    std::vector<QString> tokens;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        if (is_separator(text[i])) {
            ++i;
            continue;
        }
        const QChar first = text[i];
        qsizetype end = i + 1;
        // A quote counts only at the start of a token: --name="a b" becomes --name="a and b",
        // while "a b" stays whole. A closing quote ends the token even with no blank after it.
        if (first == u'"' || first == u'\'') {
            const qsizetype close = text.indexOf(first, i + 1);
            if (close < 0) throw std::invalid_argument("No closing quotation");
            end = close + 1;
        } else {
            while (end < n && !is_separator(text[end])) ++end;
        }
        tokens.push_back(text.sliced(i, end - i).toString());
        i = end;
    }
    return tokens;
}

ProcessingOptions expert_options_record(const fs::path& folder, QStringView text) {
    const QStringView trimmed = text.trimmed();
    // With no switches the parser is not run; the record keeps its defaults apart from the path.
    if (trimmed.isEmpty()) {
        ProcessingOptions options;
        options.path = folder;
        return options;
    }
    std::vector<QString> tokens;
    try {
        tokens = split_expert_options(trimmed);
    } catch (const std::invalid_argument& e) {
        // The first exception stays nested in the new one.
        std::throw_with_nested(std::invalid_argument(std::string("Expert command-line options are invalid: ") + e.what()));
    }

    cli::ArgumentParser parser = cli::build_parser();
    std::vector<std::string> arguments{folder.native()};
    for (const QString& token : tokens) {
        const std::string word = without_enclosing_quotes(token).toStdString();
        // Tested after the quotes are gone, so a quoted "--help" is refused as well.
        if (parser.is_help_or_version(word)) throw std::invalid_argument(HELP_SWITCH_REFUSAL);
        arguments.push_back(word);
    }
    // Throws in place of returning to the parser, so its message reaches the caller with a prefix.
    parser.error_reporter = [](const std::string& message) {
        throw std::invalid_argument("Expert command-line options: " + message);
    };
    try {
        return cli::options_from_namespace(parser.parse_args(std::move(arguments)));
    } catch (const cli::ParserExit&) {
        // Only help and version end a parse without an error; their text is never printed here.
        throw std::invalid_argument(HELP_SWITCH_REFUSAL);
    }
}

}  // namespace morvane_capture::ui::detail
