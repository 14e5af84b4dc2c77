#pragma once
// The command line the desktop demo tools share: --scheme, --scale, --out and the tool's own
// named values, read before the application object exists so that help and errors need no
// display.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QString>

namespace demo {

struct Options {
    QString scheme = "dark";
    int scale = 100;
    QString out;
    /// The tool's own options that were given, by name ("--dataset" -> its value).
    std::map<std::string, std::string> values;
};

/// Writes "<program>: <message>", a blank line and the usage to standard error; returns 2.
inline int usage_error(const char* program, const char* usage, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n\n%s", program, message.c_str(), usage);
    return 2;
}

/// The options, or none with `exit_status` set when the program should stop: 0 after --help
/// (the usage printed), 2 after bad input (the reason and the usage printed). Every option
/// takes a value; `own` names the tool's own options besides --scheme, --scale and --out.
inline std::optional<Options> parse_options(int argc, char** argv, const char* program, const char* usage,
                                            const std::vector<std::string>& own, int& exit_status) {
    Options options;
    const auto fail = [&](const std::string& message) {
        exit_status = usage_error(program, usage, message);
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(usage, stdout);
            exit_status = 0;
            return std::nullopt;
        }
        const bool known = name == "--scheme" || name == "--scale" || name == "--out" ||
                           std::find(own.begin(), own.end(), name) != own.end();
        if (!known) return fail("unknown argument '" + name + "'");
        if (i + 1 >= argc) return fail(name + " needs a value");
        const std::string text = argv[++i];
        const QString value = QString::fromLocal8Bit(text.c_str());
        if (name == "--scheme") {
            if (value != "dark" && value != "light") return fail("--scheme must be dark or light, not '" + text + "'");
            options.scheme = value;
        } else if (name == "--scale") {
            bool ok = false;
            options.scale = value.trimmed().toInt(&ok);
            if (!ok) return fail("--scale needs a whole number, not '" + text + "'");
        } else if (name == "--out") {
            options.out = value;
        } else {
            options.values[name] = text;
        }
    }
    return options;
}

}  // namespace demo
