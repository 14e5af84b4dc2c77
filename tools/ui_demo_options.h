#pragma once
// The command line every desktop demo tool shares: --scheme, --scale, --out and --help, plus
// options of the tool's own that take one value. Parsed before the application exists, so
// help and errors need no display. Also the start they share once the application exists.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include "morvane_capture/image_io.h"
#include "morvane_capture/ui/theme.h"

namespace morvane_capture::tools {

struct DemoOptions {
    QString scheme = "dark";  ///< "dark" or "light"
    int scale = 100;          ///< as typed; set_interface_scale_percent snaps it
    QString out;              ///< screenshot prefix; empty when not given
    /// The tool's own options by name ("--dataset"), as typed.
    std::map<std::string, std::string> values;
};

/// Prints "<program>: <message>", a blank line and the usage to standard error; returns 2.
inline int demo_usage_error(const char* program, const std::string& message, const char* usage) {
    std::fprintf(stderr, "%s: %s\n\n%s", program, message.c_str(), usage);
    return 2;
}

/// The options, or none with `exit_status` set when the program should stop: 0 after --help,
/// 2 after a usage error. `own` names the tool's further options.
inline std::optional<DemoOptions> parse_demo_options(int argc, char** argv, const char* program, const char* usage,
                                                     std::initializer_list<std::string_view> own, int& exit_status) {
    const std::vector<std::string_view> own_names(own);
    DemoOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(usage, stdout);
            exit_status = 0;
            return std::nullopt;
        }
        const bool is_own = std::find(own_names.begin(), own_names.end(), name) != own_names.end();
        if (name != "--scheme" && name != "--scale" && name != "--out" && !is_own) {
            exit_status = demo_usage_error(program, "unknown argument '" + name + "'", usage);
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            exit_status = demo_usage_error(program, name + " needs a value", usage);
            return std::nullopt;
        }
        const std::string raw = argv[++i];
        const QString value = QString::fromLocal8Bit(raw.c_str());
        if (is_own) {
            options.values[name] = raw;
        } else if (name == "--scheme") {
            if (value != "dark" && value != "light") {
                exit_status = demo_usage_error(program, "--scheme must be dark or light, not '" + raw + "'", usage);
                return std::nullopt;
            }
            options.scheme = value;
        } else if (name == "--scale") {
            bool ok = false;
            options.scale = value.trimmed().toInt(&ok);
            if (!ok) {
                exit_status = demo_usage_error(program, "--scale needs a whole number, not '" + raw + "'", usage);
                return std::nullopt;
            }
        } else {
            options.out = value;
        }
    }
    return options;
}

/// Keeps the settings in `settings_dir` (never in the user's store), stores the interface scale
/// and applies the theme to `app`. Returns the scale in use.
inline int start_demo(QApplication& app, const QTemporaryDir& settings_dir, const DemoOptions& options) {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());
    const int scale = morvane_capture::ui::set_interface_scale_percent(options.scale);
    morvane_capture::ui::apply_theme(app, scale, options.scheme);
    return scale;
}

/// The captures of `dataset`, or none with the reason on standard error when the folder cannot
/// be listed or holds no capture.
inline std::optional<std::vector<std::filesystem::path>> demo_captures(const char* program,
                                                                       const std::filesystem::path& dataset) {
    std::vector<std::filesystem::path> captures;
    try {
        captures = morvane_capture::discover_dataset(dataset).images;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return std::nullopt;
    }
    if (captures.empty()) {
        std::fprintf(stderr, "%s: no captures in %s\n", program, dataset.c_str());
        return std::nullopt;
    }
    return captures;
}

}  // namespace morvane_capture::tools
