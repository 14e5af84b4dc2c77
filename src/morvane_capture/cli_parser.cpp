// The command-line parser. Its behaviour and texts follow the conventions users know from
// common Unix tools written with Python's argparse (usage block, abbreviations, "--", error
// wording), reproduced here by a small hand-written emulation kept in this one file.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "morvane_capture/cli.h"
#include "morvane_capture/morvane_capture.h"
#include "morvane_capture/support/text.h"

namespace morvane_capture::cli {

namespace {

// Turns the command line into a ParsedArguments record, prints usage and help for the same option
// table, and maps the record to ProcessingOptions. build_parser registers the OptSpec entries, and
// parsing, usage and help all read that one table. parse_args first sorts the tokens into values,
// switches and the "--" marker with a Resolver, then walks them from left to right and stores
// values by the spec's dest name. Help, version and usage errors leave by throwing ParserExit, so
// a returned record means that a path was given and no token was left over. Number parsing, text
// wrapping and token classification are free helpers that keep no state between calls.
constexpr const char* DESCRIPTION =
    "Process a photometric-stereo capture dataset, or create flattened normals and displacement "
    "from an existing normal map.";

// Printed as it stands, without passing through wrap_text, so the line breaks and the column
// layout here are what the user sees at any terminal width.
constexpr const char* EPILOG =
    "Input workflows:\n"
    "  Dataset directory  Creates normal, albedo, flattened-normal, and displacement outputs by default.\n"
    "  Normal-map file    Use --generateflat and/or --generatedepth to select the operation.\n"
    "\n"
    "Examples:\n"
    "  morvane-capture \"D:\\Capture\\Sample\" --resolution 4096\n"
    "  morvane-capture \"D:\\Maps\\surface_normal.tif\" --generatedepth\n"
    "  morvane-capture \"D:\\Maps\\surface_normal.tif\" --generateflat --flat-level medium --generatedepth "
    "--depth-source medium";

// The order here is the order of the help sections. build_parser picks the titles by index and
// format_help compares them by text, so moving an entry moves its options under another title
// unless the indexes there change too.
constexpr const char* GROUPS[] = {"input and output naming",   "capture dataset outputs",
                                  "normal-map file operations", "flattening and displacement",
                                  "capture reconstruction",     "performance and diagnostics"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and must not outlive it. Text made up of blanks
// gives an empty view, which the number parsers then reject.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// ^-(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$ : such tokens are values, never switches.
bool looks_like_negative_number(std::string_view s) {
    // A lone "-" has no digits to judge and is not a number.
    if (s.size() < 2 || s[0] != '-') return false;
    size_t i = 1;
    const size_t digits_start = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    // With leading digits the fraction may be empty, so "-5." passes as well as "-5" and "-5.25".
    if (i > digits_start) {
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && is_ascii_digit(s[i])) ++i;
        }
    } else {
        // Without leading digits a point and at least one digit must follow: "-.5" passes, "-."
        // and "-x" do not.
        if (i >= s.size() || s[i] != '.') return false;
        ++i;
        const size_t frac = i;
        while (i < s.size() && is_ascii_digit(s[i])) ++i;
        if (i == frac) return false;
    }
    // An exponent mark needs at least one digit after its optional sign, so "-1e" and "-1e+" are
    // refused while "-1e+3" passes.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const size_t exp = i;
        while (i < s.size() && is_ascii_digit(s[i])) ++i;
        if (i == exp) return false;
    }
    // The whole token must be used up. "-1x" stops at the x, fails here, and is then open to being
    // read as a switch.
    return i == s.size();
}

// Optional blanks and sign, ASCII digits, optional blanks; int64 range.
std::optional<int64_t> parse_int(std::string_view raw) {
    // Surrounding blanks are dropped here, but a blank between the sign and the digits still fails
    // the digit check below.
    std::string_view s = trim_blanks(raw);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // The one optional sign is already gone, so a second sign, a point or an inner blank fails
    // here, as does an empty text or a sign on its own.
    if (s.empty() || !std::all_of(s.begin(), s.end(), is_ascii_digit)) return std::nullopt;
    // std::from_chars accepts a leading minus but no plus, so the plus stays off and the minus
    // goes back on. Converting the sign together with the digits is what lets -9223372036854775808
    // through, whose positive counterpart does not fit in int64_t.
    std::string digits = negative ? "-" + std::string(s) : std::string(s);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number outside the int64_t range ends up here and is reported like any other malformed
    // integer, not clamped.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Folds A to Z by hand, so the result does not depend on the process locale. Bytes outside ASCII
// must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A decimal with an optional exponent, or inf / infinity / nan in any letter case.
std::optional<double> parse_float(std::string_view raw) {
    std::string_view s = trim_blanks(raw);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // The words are compared after the sign has been removed, so "-Infinity" and "+INF" are both
    // understood.
    if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    // The sign is dropped for this word: "-nan" and "nan" give the same value. Whoever uses the
    // number has to deal with a value that fails ordinary comparisons.
    if (iequals_ascii(s, "nan")) return std::nan("");
    // Grammar check first: from_chars alone would accept hex-less forms we do not want
    // ("nan(...)") and stop early on trailing text.
    if (!looks_like_negative_number("-" + std::string(s))) return std::nullopt;
    // As for integers, only a minus may be put back, because std::from_chars refuses a plus.
    // "+2.2" is therefore converted from "2.2".
    std::string text = negative ? "-" + std::string(s) : std::string(s);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Checked before the error code, because std::from_chars also sets the end pointer behind the
    // matched number when the value is out of range.
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Python gives inf for overflow and 0 for underflow; from_chars reports both as errors.
        bool tiny = false;
        const auto epos = text.find_first_of("eE");
        if (epos != std::string::npos && epos + 1 < text.size() && text[epos + 1] == '-') tiny = true;
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// The one place that decides whether an option uses up an argument. Usage, help and parsing share
// it, so a new OptKind with a value must be added here and also handled in take_action.
bool takes_value(OptKind kind) {
    return kind == OptKind::text || kind == OptKind::path || kind == OptKind::integer ||
           kind == OptKind::decimal || kind == OptKind::positional;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// Choices win over an explicit metavar, which wins over the upper-cased dest. The backend option
// thus shows its choices in braces, while --workers shows COUNT.
std::string metavar_of(const OptSpec& spec) {
    if (!spec.choices.empty()) {
        std::string braced(1, '{');
        braced += joined(spec.choices, ",");
        braced += '}';
        return braced;
    }
    if (!spec.metavar.empty()) return spec.metavar;
    std::string upper = spec.dest;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Shows just the first spelling of an option, so -h/--help appears as "[-h]" and --resolution as
// "[--resolution PIXELS]". The positional has no brackets because it is required.
std::string usage_part(const OptSpec& spec) {
    if (spec.kind == OptKind::positional) return spec.dest;
    std::string part(1, '[');
    part += spec.names.front();
    if (takes_value(spec.kind)) {
        part += ' ';
        part += metavar_of(spec);
    }
    part += ']';
    return part;
}

// Lists every spelling with the value name repeated after each, for example "-h, --help" or
// "--workers COUNT". The length of this text decides the help column in format_help.
std::string invocation(const OptSpec& spec) {
    if (spec.kind == OptKind::positional) return spec.dest;
    std::vector<std::string> forms;
    for (const auto& name : spec.names) {
        forms.push_back(takes_value(spec.kind) ? name + " " + metavar_of(spec) : name);
    }
    return joined(forms, ", ");
}

// ---- wrapping of help texts, as Python's textwrap does it (hyphenated words may break) ----

bool is_word_letter(char c) {
    // Bytes from 0x80 up count as letters, so a hyphen next to a multi-byte UTF-8 character is
    // treated like one inside a word. Digits do not count.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Expects text whose blanks are already reduced to single spaces, as wrap_text prepares it. The
// chunks joined together give back the input exactly; a space is a chunk of its own so that
// wrapping can drop it at a line end.
std::vector<std::string> split_chunks(const std::string& text) {
    std::vector<std::string> chunks;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            chunks.emplace_back(" ");
            ++i;
            continue;
        }
        size_t end = text.find(' ', i);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(i, end - i);
        size_t start = 0;
        for (size_t h = 1; h < word.size(); ++h) {
            if (word[h] != '-') continue;
            // A break needs two letters on the near side of the hyphen, or a letter, a hyphen and
            // a letter. In "--flat-level" the two leading hyphens fail this and the third passes,
            // giving "--flat-" and "level".
            const bool before = (h >= 2 && is_word_letter(word[h - 1]) && is_word_letter(word[h - 2])) ||
                                (h >= 3 && is_word_letter(word[h - 1]) && word[h - 2] == '-' &&
                                 is_word_letter(word[h - 3]));
            // The same test on the far side, mirrored. It keeps a hyphen before a digit or at the
            // end of a word attached to its text.
            const bool after = h + 2 < word.size() + 1 && h + 1 < word.size() && is_word_letter(word[h + 1]) &&
                               ((h + 2 < word.size() && is_word_letter(word[h + 2])) ||
                                (h + 3 < word.size() && word[h + 2] == '-' && is_word_letter(word[h + 3])));
            if (before && after && h > start) {
                // The hyphen stays with the left part, so a wrapped line ends in it and nothing
                // has to be inserted when the parts share a line.
                chunks.push_back(word.substr(start, h + 1 - start));
                start = h + 1;
            }
        }
        chunks.push_back(word.substr(start));
        i = end;
    }
    return chunks;
}

// Fills lines greedily from the chunks and counts width in bytes, not in displayed characters.
// Empty or blank text gives no lines at all.
std::vector<std::string> wrap_text(const std::string& raw, int width) {
    std::string text;
    bool in_space = false;
    for (char c : raw) {
        if (is_blank(c)) {
            in_space = true;
        } else {
            // A run of blanks becomes one space, written when the next visible character arrives.
            // Leading and trailing blanks therefore vanish.
            if (in_space && !text.empty()) text += ' ';
            in_space = false;
            text += c;
        }
    }
    std::vector<std::string> chunks = split_chunks(text);
    // Reversed so that the next chunk is at the back, where it can be taken off or shortened in
    // place cheaply.
    std::reverse(chunks.begin(), chunks.end());
    std::vector<std::string> lines;
    while (!chunks.empty()) {
        std::vector<std::string> line;
        int length = 0;
        // The space at which the previous line broke must not indent the following one.
        if (chunks.back() == " " && !lines.empty()) chunks.pop_back();
        while (!chunks.empty()) {
            const int l = static_cast<int>(chunks.back().size());
            if (length + l <= width) {
                line.push_back(chunks.back());
                chunks.pop_back();
                length += l;
            } else {
                break;
            }
        }
        // Reached with a chunk wider than a whole line, which no fresh line could hold. It is cut
        // to fill the room left on this line, and the rest stays on the stack for the next round.
        if (!chunks.empty() && static_cast<int>(chunks.back().size()) > width) {
            // At least one character is taken when the line is still empty, even for a width below
            // 1. Without that the outer loop would not end.
            const int space_left = width < 1 ? 1 : width - length;
            std::string& chunk = chunks.back();
            size_t end = static_cast<size_t>(space_left);
            if (chunk.size() > end) {
                const size_t hyphen = chunk.rfind('-', end == 0 ? 0 : end - 1);
                // Prefers to cut after the last hyphen that fits, provided something other than
                // hyphens comes before it, so the leading "--" of a switch is not left alone at a
                // line end.
                if (hyphen != std::string::npos && hyphen > 0 && hyphen < end &&
                    chunk.find_first_not_of('-') < hyphen) {
                    end = hyphen + 1;
                }
            }
            line.push_back(chunk.substr(0, end));
            chunk = chunk.substr(end);
        }
        // A space that happened to fit at the end of the line is removed, so the output has no
        // trailing blanks.
        if (!line.empty() && line.back() == " ") line.pop_back();
        if (!line.empty()) lines.push_back(joined(line, ""));
    }
    return lines;
}

// Packs whole parts into lines and does not split a part such as "[--resolution PIXELS]". `prefix`
// is passed when the first line will follow text the caller prints itself; its length is then
// counted on that line but its text is not added.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts, const std::string& indent,
                                     const std::string* prefix, int text_width) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    const int indent_length = static_cast<int>(indent.size());
    // Starts one below the real column because every part adds its length plus one separator. With
    // the prefix "usage: " the count starts at 6, and after the 15 characters of the program name
    // it is 22, the true length of "usage: morvane-capture".
    int line_len = prefix ? static_cast<int>(prefix->size()) - 1 : indent_length - 1;
    for (const auto& part : parts) {
        // The check for a non-empty line lets a part wider than the limit stand alone instead of
        // producing an empty line before it.
        if (line_len + 1 + static_cast<int>(part.size()) > text_width && !line.empty()) {
            lines.push_back(indent + joined(line, " "));
            line.clear();
            line_len = indent_length - 1;
        }
        line.push_back(part);
        line_len += static_cast<int>(part.size()) + 1;
    }
    if (!line.empty()) lines.push_back(indent + joined(line, " "));
    // The caller puts the prefix in front of the first line, so the indent that stands in for it
    // is cut off there.
    if (prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
    return lines;
}

// ---- classification of argument tokens ----

enum class TokenKind { value, option, marker };

// One classified argument. `text` keeps the argument as typed, for values and for the list of
// unrecognized arguments, while `option_string` holds the full spelling an abbreviation resolved
// to. An `explicit_arg` that is present but empty differs from an absent one: "--basename=" hands
// over an empty name, while "--basename" takes the next token.
struct Token {
    TokenKind kind = TokenKind::value;
    std::string text;
    int spec = -1;  // -1: unknown switch
    std::string option_string;
    std::optional<std::string> explicit_arg;
};

struct OptionString {
    std::string text;
    int spec;
};

// Maps typed switches to indexes into the spec list it was built from, so an index has meaning
// just for that same list. Hidden options are included: they are accepted, and they count when an
// abbreviation is tested for ambiguity.
struct Resolver {
    std::vector<OptionString> strings;  // registration order

    explicit Resolver(const std::vector<OptSpec>& specs) {
        for (size_t i = 0; i < specs.size(); ++i) {
            for (const auto& name : specs[i].names) strings.push_back({name, static_cast<int>(i)});
        }
    }
    int exact(std::string_view s) const {
        for (const auto& o : strings) {
            if (o.text == s) return o.spec;
        }
        return -1;
    }

    struct Match {
        int spec;
        std::string option_string;
        std::optional<std::string> explicit_arg;
    };

    // Collects all options an abbreviation could mean and leaves the decision to classify. The
    // argument must have at least two characters, which classify ensures beforehand.
    std::vector<Match> prefix_matches(const std::string& arg) const {
        std::vector<Match> result;
        // For long switches the part before the first "=" is the abbreviation. "--flat=3" is
        // compared as "--flat" and matches both --flatradius and --flat-level, each carrying "3".
        if (arg.size() >= 2 && arg[1] == '-') {
            std::string prefix = arg;
            std::optional<std::string> explicit_arg;
            const auto eq = arg.find('=');
            if (eq != std::string::npos) {
                prefix = arg.substr(0, eq);
                explicit_arg = arg.substr(eq + 1);
            }
            for (const auto& o : strings) {
                if (o.text.starts_with(prefix)) result.push_back({o.spec, o.text, explicit_arg});
            }
        } else {
            // With a single dash the first two characters may name a short option and the rest is
            // text attached to it: "-hh" gives -h with "h" attached, which consume_optional takes
            // apart later.
            const std::string short_prefix = arg.substr(0, 2);
            const std::string short_explicit = arg.substr(2);
            for (const auto& o : strings) {
                if (o.text == short_prefix) {
                    result.push_back({o.spec, o.text, short_explicit});
                } else if (o.text.starts_with(arg)) {
                    result.push_back({o.spec, o.text, std::nullopt});
                }
            }
        }
        return result;
    }

    // Throws the ambiguity message through `on_error`.
    template <class OnError>
    Token classify(const std::string& arg, OnError&& on_error) const {
        // The order of the tests is the rule: an exact name wins over an abbreviation, and a known
        // switch wins over the readings as a number or as text with a space. The token starts out
        // as a value, so each early return without a kind means "not a switch".
        Token token;
        token.text = arg;
        if (arg.empty() || arg[0] != '-') return token;
        if (int s = exact(arg); s >= 0) {
            token.kind = TokenKind::option;
            token.spec = s;
            token.option_string = arg;
            return token;
        }
        // A lone "-" is an ordinary value.
        if (arg.size() == 1) return token;
        // Splits at the first "=", so a value may contain more of them: "--basename=a=b" gives
        // "a=b". Trying the exact name first keeps a full spelling from being called ambiguous
        // when it also begins a longer one.
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            const std::string name = arg.substr(0, eq);
            if (int s = exact(name); s >= 0) {
                token.kind = TokenKind::option;
                token.spec = s;
                token.option_string = name;
                token.explicit_arg = arg.substr(eq + 1);
                return token;
            }
        }
        const auto matches = prefix_matches(arg);
        if (matches.size() > 1) {
            std::vector<std::string> names;
            for (const auto& m : matches) names.push_back(m.option_string);
            // `on_error` has to throw. If it returned, the ambiguous switch would fall through to
            // the tests below and be taken for something else.
            on_error("ambiguous option: " + arg + " could match " + joined(names, ", "));
        }
        if (matches.size() == 1) {
            token.kind = TokenKind::option;
            token.spec = matches[0].spec;
            token.option_string = matches[0].option_string;
            token.explicit_arg = matches[0].explicit_arg;
            return token;
        }
        // This is what allows "--flatradius -5": the -5 stays a value that the option can take.
        if (looks_like_negative_number(arg)) return token;
        // Text with a space in it that matched no option is taken for a value, so a path such as
        // "-my folder" can be given without "--".
        if (arg.find(' ') != std::string::npos) return token;
        // The spec index stays -1. consume_optional puts such a token among the extras instead of
        // failing at once.
        token.kind = TokenKind::option;  // an unknown switch
        return token;
    }
};

std::string single_quoted(const std::string& value) { return "'" + value + "'"; }


}  // namespace

// ---------------------------------------------------------------------------------------------

ArgumentParser::ArgumentParser() = default;

// A positive `width` wins and makes the output independent of the terminal. Otherwise standard
// output is asked, also when the text is later written to standard error, and 80 is used if it is
// no terminal or reports no columns.
int ArgumentParser::effective_width() const {
    if (width > 0) return width;
    struct winsize size {};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

std::string ArgumentParser::format_usage() const {
    // Two columns stay free at the right edge, as in format_help, so an 80-column terminal gets
    // lines of at most 78 unless one part alone is longer.
    const int text_width = effective_width() - 2;
    const std::string prefix = "usage: ";
    const std::string prog = PROGRAM_NAME;
    std::vector<std::string> opt_parts, pos_parts;
    for (const auto& spec : specs_) {
        if (spec.hidden) continue;
        (spec.kind == OptKind::positional ? pos_parts : opt_parts).push_back(usage_part(spec));
    }
    // Options come first and the positional last, whatever their order of registration.
    std::vector<std::string> all = opt_parts;
    all.insert(all.end(), pos_parts.begin(), pos_parts.end());
    std::string usage = prog + (all.empty() ? "" : " " + joined(all, " "));
    if (static_cast<int>(prefix.size() + usage.size()) > text_width) {
        std::vector<std::string> lines;
        // The parts are lined up behind the program name if the 22 characters of "usage:
        // morvane-capture" take at most three quarters of the line. That holds from a width of 32:
        // 0.75 * 30 is 22.5. Narrower output puts the name on a line of its own.
        if (static_cast<double>(prefix.size() + prog.size()) <= 0.75 * text_width) {
            const std::string indent(prefix.size() + prog.size() + 1, ' ');
            std::vector<std::string> first = {prog};
            if (!opt_parts.empty()) {
                first.insert(first.end(), opt_parts.begin(), opt_parts.end());
                lines = usage_lines(first, indent, &prefix, text_width);
                // The positional starts a new line after the wrapped options, at the same indent,
                // so it is not lost at the end of them.
                auto more = usage_lines(pos_parts, indent, nullptr, text_width);
                lines.insert(lines.end(), more.begin(), more.end());
            } else {
                first.insert(first.end(), pos_parts.begin(), pos_parts.end());
                lines = usage_lines(first, indent, &prefix, text_width);
            }
        } else {
            const std::string indent(prefix.size(), ' ');
            lines = usage_lines(all, indent, nullptr, text_width);
            // If all parts fit on one indented line they stay together. Otherwise they are laid
            // out again with the positional starting its own line.
            if (lines.size() > 1) {
                lines = usage_lines(opt_parts, indent, nullptr, text_width);
                auto more = usage_lines(pos_parts, indent, nullptr, text_width);
                lines.insert(lines.end(), more.begin(), more.end());
            }
            lines.insert(lines.begin(), prog);
        }
        usage = joined(lines, "\n");
    }
    return prefix + usage + "\n";
}

std::string ArgumentParser::format_help() const {
    const int full_width = effective_width() - 2;
    // Help texts start at column 24 at the latest, and earlier on narrow output: a width of 30
    // gives 28 - 20 = 8. The floor of 4 keeps action_width from going below zero for a listed
    // option.
    const int max_help_position = std::min(24, std::max(full_width - 20, 4));
    int action_max_length = 0;
    for (const auto& spec : specs_) {
        if (!spec.hidden) action_max_length = std::max(action_max_length, static_cast<int>(invocation(spec).size()) + 2);
    }
    const int help_position = std::min(action_max_length + 2, max_help_position);
    const int help_width = std::max(full_width - help_position, 11);
    // Two columns of indent and two of gap come off the help column. At 80 columns this leaves 24
    // - 4 = 20 for the option text and 78 - 24 = 54 for the help.
    const int action_width = help_position - 2 - 2;

    auto format_action = [&](const OptSpec& spec) {
        std::string header = invocation(spec);
        std::string out;
        int indent_first = 0;
        // "--resolution PIXELS" has 19 characters and shares its line with the help.
        // "--shadowthreshold RATIO" has 23, so its help begins on the next line.
        if (static_cast<int>(header.size()) <= action_width) {
            // No line break is added here; it comes with the first help line. An option that is
            // shown must therefore have a help text.
            out = "  " + header + std::string(static_cast<size_t>(action_width) - header.size(), ' ') + "  ";
        } else {
            out = "  " + header + "\n";
            indent_first = help_position;
        }
        const auto lines = wrap_text(spec.help, help_width);
        for (size_t i = 0; i < lines.size(); ++i) {
            out += std::string(static_cast<size_t>(i == 0 ? indent_first : help_position), ' ') + lines[i] + "\n";
        }
        return out;
    };

    std::string text = format_usage() + "\n";
    text += std::string(DESCRIPTION) + "\n\n";
    // A section without visible entries prints nothing, not even its title.
    auto section = [&](const std::string& title, auto&& selected) {
        std::string items;
        for (const auto& spec : specs_) {
            if (!spec.hidden && selected(spec)) items += format_action(spec);
        }
        if (!items.empty()) text += title + ":\n" + items + "\n";
    };
    section("positional arguments", [](const OptSpec& s) { return s.kind == OptKind::positional; });
    section("options", [](const OptSpec& s) { return s.kind != OptKind::positional && s.group.empty(); });
    // An option whose group is neither empty nor one of these titles would be parsed but would not
    // be listed in the help.
    for (const char* group : GROUPS) {
        section(group, [group](const OptSpec& s) { return s.group == group; });
    }
    text += std::string(EPILOG) + "\n";
    return text;
}

void ArgumentParser::error(const std::string& raw_message) const {
    // The message echoes arguments, which may carry names from anywhere.
    const std::string message = support::escape_control_characters(raw_message);
    // The reporter gets the escaped message without usage or program name, so a window can show it
    // in its own way. It is expected to throw its own exception; the throw after it keeps this
    // function from returning in any case.
    if (error_reporter) {
        error_reporter(message);
        throw ParserExit{2, format_usage() + PROGRAM_NAME + ": error: " + message + "\n"};
    }
    throw ParserExit{2, format_usage() + PROGRAM_NAME + ": error: " + message + "\n"};
}

bool ArgumentParser::is_help_or_version(std::string_view token) const {
    const Resolver resolver(specs_);
    try {
        // An ambiguous token must not end in ParserExit here, so the message becomes an exception
        // that the handler below turns into a plain "no". "--he" is recognized as help, while "--"
        // could begin any long switch and is not.
        const Token t = resolver.classify(std::string(token), [](const std::string& m) { throw std::invalid_argument(m); });
        if (t.kind != TokenKind::option || t.spec < 0) return false;
        const OptKind kind = specs_[static_cast<size_t>(t.spec)].kind;
        return kind == OptKind::help || kind == OptKind::version;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// Works in three steps: classify all tokens, walk them while storing values, then check for a
// missing path and for leftovers. The order decides which error is reported when there are
// several.
ParsedArguments ArgumentParser::parse_args(std::optional<std::vector<std::string>> arguments) const {
    const std::vector<std::string> args = arguments ? std::move(*arguments) : detail::process_arguments();
    const Resolver resolver(specs_);
    // error() does not return, so neither does this. The code after a call relies on that, for
    // example where a failed number is dereferenced on the next line.
    auto fail = [this](const std::string& message) { error(message); };

    std::vector<Token> tokens;
    for (size_t i = 0; i < args.size(); ++i) {
        // The first "--" ends the recognition of switches. Everything after it is a value,
        // including a further "--", so a path may begin with a dash.
        if (args[i] == "--") {
            tokens.push_back({TokenKind::marker, args[i], -1, {}, std::nullopt});
            for (++i; i < args.size(); ++i) tokens.push_back({TokenKind::value, args[i], -1, {}, std::nullopt});
            break;
        }
        // All tokens are classified before any action runs. An ambiguous switch is therefore
        // reported even when --help stands before it.
        tokens.push_back(resolver.classify(args[i], fail));
    }

    ParsedArguments parsed;
    bool path_seen = false;
    // Leftovers are gathered and reported at the very end. A later --help thus still prints the
    // help although an unknown switch came first.
    std::vector<std::string> extras;

    auto argument_name = [this](int spec) { return joined(specs_[static_cast<size_t>(spec)].names, "/"); };

    // Stores one value in the field that matches the spec's dest. A dest without a branch here is
    // dropped silently, so a new option needs both its spec and its branch. Nothing records that
    // an option was already seen: the last one given wins. `value` must be present for the kinds
    // that take one, which the two consume functions see to.
    auto take_action = [&](int spec_index, const std::optional<std::string>& value) {
        const OptSpec& spec = specs_[static_cast<size_t>(spec_index)];
        const std::string name = argument_name(spec_index);
        switch (spec.kind) {
            case OptKind::help:
                // Ends the parsing at this token. What follows is no longer looked at, and a
                // missing path is not reported.
                throw ParserExit{0, format_help()};
            case OptKind::version:
                throw ParserExit{0, std::string(PROGRAM_NAME) + " " + std::string(PROGRAM_VERSION) + "\n"};
            case OptKind::store_true:
            case OptKind::store_false: {
                const bool v = spec.kind == OptKind::store_true;
                if (spec.dest == "nodepth") parsed.nodepth = v;
                else if (spec.dest == "noflat") parsed.noflat = v;
                else if (spec.dest == "generatedepth") parsed.generatedepth = v;
                else if (spec.dest == "generateflat") parsed.generateflat = v;
                else if (spec.dest == "noshadow") parsed.noshadow = v;
                else if (spec.dest == "save_intermediates") parsed.save_intermediates = v;
                return;
            }
            case OptKind::integer: {
                const auto v = parse_int(*value);
                // An out-of-range integer gets this message too, since parse_int does not tell the
                // two cases apart. Whether the number makes sense for the option is not checked
                // here.
                if (!v) fail("argument " + name + ": invalid int value: " + single_quoted(*value));
                if (spec.dest == "depth_iterations") parsed.depth_iterations = *v;
                else if (spec.dest == "resolution_in_pixels") parsed.resolution_in_pixels = *v;
                else if (spec.dest == "flatradius") parsed.flatradius = *v;
                else if (spec.dest == "strip_height") parsed.strip_height = *v;
                else if (spec.dest == "workers") parsed.workers = *v;
                return;
            }
            case OptKind::decimal: {
                const auto v = parse_float(*value);
                if (!v) fail("argument " + name + ": invalid float value: " + single_quoted(*value));
                if (spec.dest == "shadowthreshold") parsed.shadowthreshold = *v;
                else if (spec.dest == "input_gamma") parsed.input_gamma = *v;
                return;
            }
            case OptKind::text:
            case OptKind::path:
            case OptKind::positional: {
                // Choices are compared exactly, case included: "Medium" is refused where "medium"
                // is listed. The message quotes the allowed words in their registered order.
                if (!spec.choices.empty() &&
                    std::find(spec.choices.begin(), spec.choices.end(), *value) == spec.choices.end()) {
                    std::vector<std::string> q;
                    for (const auto& c : spec.choices) q.push_back(single_quoted(c));
                    fail("argument " + name + ": invalid choice: " + single_quoted(*value) + " (choose from " + joined(q, ", ") +
                         ")");
                }
                if (spec.dest == "path") parsed.path = fs::path(*value);
                else if (spec.dest == "basename") parsed.basename = *value;
                else if (spec.dest == "flat_level") parsed.flat_level = *value;
                else if (spec.dest == "depth_source") parsed.depth_source = *value;
                else if (spec.dest == "lights_file") parsed.lights_file = fs::path(*value);
                else if (spec.dest == "backend") parsed.backend = *value;
                return;
            }
        }
    };

    // There is room for one positional. If several were registered the last would be used, and
    // path_seen would still allow just one value.
    int positional_spec = -1;
    for (size_t i = 0; i < specs_.size(); ++i) {
        if (specs_[i].kind == OptKind::positional) positional_spec = static_cast<int>(i);
    }

    // The one positional takes "-*A-*": a value, with the "--" marker around it dropped.
    auto consume_positionals = [&](size_t start) -> size_t {
        // Returning `start` unchanged tells the callers that nothing was taken. Once the path is
        // set this happens on every call, so a second value ends up among the extras.
        if (path_seen || positional_spec < 0) return start;
        size_t i = start;
        while (i < tokens.size() && tokens[i].kind == TokenKind::marker) ++i;
        // Markers skipped so far are not used up if no value follows, because the original `start`
        // goes back to the caller.
        if (i >= tokens.size() || tokens[i].kind != TokenKind::value) return start;
        const size_t value_index = i++;
        while (i < tokens.size() && tokens[i].kind == TokenKind::marker) ++i;
        // For the arguments "-- -data" the tokens are a marker and a value: the marker is skipped,
        // "-data" becomes the path, and 2 is returned.
        path_seen = true;
        take_action(positional_spec, tokens[value_index].text);
        return i;
    };

    // Handles the switch at `start` and returns the index of the first token it did not use.
    // Actions are collected first and run after the token has been checked completely, so "-hx" is
    // an error about 'x' and does not print the help.
    auto consume_optional = [&](size_t start) -> size_t {
        const Token& token = tokens[start];
        if (token.spec < 0) {
            extras.push_back(token.text);
            return start + 1;
        }
        int spec = token.spec;
        std::string option_string = token.option_string;
        std::optional<std::string> explicit_arg = token.explicit_arg;
        std::vector<std::pair<int, std::optional<std::string>>> actions;
        size_t stop = start + 1;
        while (true) {
            const bool wants_value = takes_value(specs_[static_cast<size_t>(spec)].kind);
            if (explicit_arg) {
                // A flag with text attached is allowed for the single-dash form alone, where the
                // text is read as more flags. The empty attached text of "-h=" is excluded, as
                // there is no further letter to read.
                if (!wants_value && option_string[1] != '-' && !explicit_arg->empty()) {
                    // Single-dash flags run together ("-hh").
                    actions.emplace_back(spec, std::nullopt);
                    const std::string next = std::string("-") + (*explicit_arg)[0];
                    const int next_spec = resolver.exact(next);
                    if (next_spec < 0) fail("argument " + argument_name(spec) + ": ignored explicit argument " + single_quoted(*explicit_arg));
                    spec = next_spec;
                    option_string = next;
                    // Passes the remaining letters on to the next flag. After the last letter it
                    // becomes absent, not empty, so the loop ends through the ordinary branch
                    // below.
                    explicit_arg = explicit_arg->size() > 1 ? std::optional<std::string>(explicit_arg->substr(1)) : std::nullopt;
                    continue;
                }
                if (wants_value) {
                    // An attached value is taken whatever it looks like, which makes
                    // "--basename=-x" the way to give a value that begins with a dash. The next
                    // token is left alone.
                    actions.emplace_back(spec, explicit_arg);
                    stop = start + 1;
                    break;
                }
                // Covers a long flag with a value, such as "--noflat=1", and also the empty one in
                // "--noflat=".
                fail("argument " + argument_name(spec) + ": ignored explicit argument " + single_quoted(*explicit_arg));
            }
            if (wants_value) {
                // The next token must have been classified as a value. A switch or the "--" marker
                // does not count, so "--basename -- x" fails with this message.
                if (start + 1 >= tokens.size() || tokens[start + 1].kind != TokenKind::value) {
                    fail("argument " + argument_name(spec) + ": expected one argument");
                }
                actions.emplace_back(spec, tokens[start + 1].text);
                stop = start + 2;
            } else {
                actions.emplace_back(spec, std::nullopt);
                stop = start + 1;
            }
            break;
        }
        for (const auto& [s, v] : actions) take_action(s, v);
        return stop;
    };

    // The positions are collected in ascending order, which the binary search in the loop needs.
    std::vector<size_t> option_indices;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].kind == TokenKind::option) option_indices.push_back(i);
    }
    size_t start = 0;
    // As long as `start` is not past the last switch, the search finds an entry and may be
    // dereferenced. Every round moves `start` forward: over the path, over surplus values, or over
    // a switch with its value.
    while (!option_indices.empty() && start <= option_indices.back()) {
        const size_t next_option = *std::lower_bound(option_indices.begin(), option_indices.end(), start);
        const size_t after_positionals = consume_positionals(start);
        if (after_positionals > start) {
            start = after_positionals;
            continue;
        }
        // Values that the positional did not take, up to the next switch, are surplus. In "a b
        // --noflat" the path is "a" and "b" goes to the extras.
        if (tokens[start].kind != TokenKind::option) {
            for (size_t i = start; i < next_option; ++i) extras.push_back(tokens[i].text);
            start = next_option;
        }
        start = consume_optional(start);
    }
    // Picks up a path that stands after the last switch. In "--workers 8 data" the loop ends with
    // `start` at 2, and "data" is taken here.
    const size_t stop = consume_positionals(start);
    for (size_t i = stop; i < tokens.size(); ++i) extras.push_back(tokens[i].text);

    // Reported before the leftovers, so a mistyped switch without a path leads to the message
    // about the path.
    if (!path_seen) fail("the following arguments are required: path");
    if (!extras.empty()) fail("unrecognized arguments: " + joined(extras, " "));
    return parsed;
}

// Registration order is the order within the help sections, in the usage block and in ambiguity
// messages. The dest texts must match the names tested in take_action, and the defaults in the
// help texts are plain words that have to be kept in step with ParsedArguments by hand.
ArgumentParser build_parser() {
    ArgumentParser parser;
    std::vector<OptSpec> s;
    const std::string naming = GROUPS[0], dataset = GROUPS[1], file_ops = GROUPS[2], flattening = GROUPS[3],
                      reconstruction = GROUPS[4], performance = GROUPS[5];
    s.push_back({{"-h", "--help"}, "help", OptKind::help, "", {}, "", "show this help message and exit", false});
    s.push_back({{}, "path", OptKind::positional, "", {}, "",
                 "Capture dataset directory, or one TIFF/PNG/JPEG encoded normal-map file", false});
    // Hidden, so absent from help and usage but still accepted. It also takes part in
    // abbreviations: "--depth" is ambiguous between this switch and --depth-source.
    s.push_back({{"--depth_quality"}, "depth_iterations", OptKind::integer, "", {}, "", "", true});
    s.push_back({{"--resolution"}, "resolution_in_pixels", OptKind::integer, "PIXELS", {}, naming,
                 "Limit the input's longest edge before processing; 0 keeps source resolution (default: 0).", false});
    s.push_back({{"--basename"}, "basename", OptKind::text, "NAME", {}, naming,
                 "Dataset: use NAME as the output set name instead of the folder name. Normal-map file: append NAME "
                 "to the input stem before output suffixes",
                 false});
    s.push_back({{"--nodepth"}, "nodepth", OptKind::store_true, "", {}, dataset,
                 "Dataset only: skip the displacement map generated by default", false});
    s.push_back({{"--noflat"}, "noflat", OptKind::store_true, "", {}, dataset,
                 "Dataset only: skip the four flattened-normal variants generated by default", false});
    s.push_back({{"--generatedepth"}, "generatedepth", OptKind::store_true, "", {}, file_ops,
                 "Normal-map file: generate a displacement EXR explicitly. For legacy compatibility, filenames "
                 "containing 'normal' also generate it automatically",
                 false});
    s.push_back({{"--generateflat"}, "generateflat", OptKind::store_true, "", {}, file_ops,
                 "Normal-map file: generate flattened normal output. With no --flat-level, retain the legacy flat200 "
                 "naming and radius",
                 false});
    s.push_back({{"--flatradius"}, "flatradius", OptKind::integer, "PIXELS", {}, flattening,
                 "Use one custom flattening radius. 0 uses adaptive dataset/named levels, or radius 200 for bare "
                 "legacy --generateflat (default: 0)",
                 false});
    // The default named in the help is not stored in the record. The field stays empty without the
    // switch, and options_from_namespace uses that difference.
    s.push_back({{"--flat-level"}, "flat_level", OptKind::text, "", {"all", "broad", "medium", "fine", "detail"},
                 flattening,
                 "Choose adaptive flattened-normal output(s). Dataset default: all. With a normal-map file, this "
                 "selects named output for --generateflat",
                 false});
    s.push_back({{"--depth-source"}, "depth_source", OptKind::text, "", {"normal", "broad", "medium", "fine", "detail"},
                 flattening,
                 "Normal used for displacement: the original normal (default), or a flattened level generated in the "
                 "same run",
                 false});
    s.push_back({{"--shadowthreshold"}, "shadowthreshold", OptKind::decimal, "RATIO", {}, reconstruction,
                 "Reject observations below this measured/predicted light ratio; higher values reject more shadows "
                 "(range [0,1), default: 0.55)",
                 false});
    s.push_back({{"--noshadow"}, "noshadow", OptKind::store_true, "", {}, reconstruction,
                 "Use every light observation; disable shadow and clipped-highlight rejection", false});
    s.push_back({{"--input_gamma"}, "input_gamma", OptKind::decimal, "GAMMA", {}, reconstruction,
                 "Dataset capture-image gamma used during reconstruction (default: 2.2)", false});
    s.push_back({{"--lightsfile"}, "lights_file", OptKind::path, "FILE", {}, reconstruction,
                 "Dataset light calibration override (light_calibration.json or legacy lights.txt)", false});
    s.push_back({{"--strip_height"}, "strip_height", OptKind::integer, "ROWS", {}, performance,
                 "Dataset rows processed per strip; lower values reduce peak memory but add overhead (default: 1024)",
                 false});
    s.push_back({{"--workers"}, "workers", OptKind::integer, "COUNT", {}, performance,
                 "Parallel capture-image decode workers (default: 4)", false});
    std::vector<std::string> backends;
    // The allowed words come from to_string, so the choices and the enum names stay the same. A
    // new backend has to be added to this list to become selectable.
    for (BackendName b : {BackendName::AUTO, BackendName::CPU}) backends.emplace_back(to_string(b));
    s.push_back({{"--backend"}, "backend", OptKind::text, "", backends, performance,
                 "Compute backend selector; auto and cpu currently both use the CPU", false});
    s.push_back({{"--save-intermediates"}, "save_intermediates", OptKind::store_true, "", {}, performance,
                 "Dataset only: save corrected-image and shadow diagnostic previews (uses extra time and disk space)",
                 false});
    // Shares its dest with --save-intermediates, so the later of the two on the command line
    // decides.
    s.push_back({{"--no-intermediates"}, "save_intermediates", OptKind::store_false, "", {}, performance, "", true});
    s.push_back({{"--version"}, "version", OptKind::version, "", {}, "", "show program's version number and exit", false});
    for (auto& spec : s) parser.add_argument(std::move(spec));
    return parser;
}

ProcessingOptions options_from_namespace(const ParsedArguments& parsed) {
    // Keeps "not given" apart from an explicit "all", since both end as flatten_level "all". Plain
    // --generateflat leaves generateflat_variants false; adding "--flat-level all" or
    // "--depth-source medium" makes it true. Without --generateflat it stays false.
    const bool flat_level_given = parsed.flat_level.has_value();
    // Designated initializers must follow the declaration order of ProcessingOptions, so a field
    // added or moved there has to take the same place here.
    ProcessingOptions options{
        .path = parsed.path,
        .depth_iterations = parsed.depth_iterations,
        .resolution_in_pixels = parsed.resolution_in_pixels,
        .nodepth = parsed.nodepth,
        .noflat = parsed.noflat,
        .generatedepth = parsed.generatedepth,
        .flatradius = parsed.flatradius,
        .flatten_level = parsed.flat_level.value_or("all"),
        .depth_source = parsed.depth_source,
        .shadowthreshold = parsed.shadowthreshold,
        .generateflat = parsed.generateflat,
        .generateflat_variants = parsed.generateflat && (flat_level_given || parsed.depth_source != "normal"),
        .noshadow = parsed.noshadow,
        .input_gamma = parsed.input_gamma,
        .lights_file = parsed.lights_file,
        .basename = parsed.basename,
        .strip_height = parsed.strip_height,
        .workers = parsed.workers,
        .backend = backend_name_from_string(parsed.backend),
        .save_intermediates = parsed.save_intermediates,
    };
    return options;
}

// Builds the complete option table for the test, because whether an abbreviation such as "--v" is
// unique depends on all registered switches.
bool is_help_or_version(std::string_view token) { return build_parser().is_help_or_version(token); }

namespace detail {

// Linux gives each argument with a NUL behind it, so empty arguments survive: "prog", NUL, NUL
// yields "prog" and "". If the file cannot be read the list is empty, and parse_args then reports
// the missing path.
std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        // A last argument without its NUL is still taken, up to the end of the data.
        if (end == std::string::npos) end = data.size();
        args.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    // The first entry is the program name, which the parser must not mistake for the path.
    if (!args.empty()) args.erase(args.begin());
    return args;
}

}  // namespace detail

}  // namespace morvane_capture::cli
