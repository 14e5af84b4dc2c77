#pragma once
// The action dialog (a status badge, a heading, a description, an optional path card and
// offered actions as large buttons), and the message boxes, slot guard and screen fit every dialog uses.
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <QDialog>
#include <QMessageBox>
#include <QProgressBar>
#include <QRect>
#include <QSize>
#include <QString>

namespace morvane_capture::ui {

namespace fs = std::filesystem;

inline const QString OUT_OF_MEMORY_TEXT = QStringLiteral("Not enough memory to complete the operation.");
inline const QString UNEXPECTED_ERROR_TEXT = QStringLiteral("An unexpected error occurred.");

/// A path as the user reads it: its bytes decoded as the file system's names are.
QString path_text(const fs::path& path);
/// The path whose name path_text shows as `text`.
fs::path path_from_text(const QString& text);
/// `text` as a one-line readout shows it: control characters written out as the console program
/// writes them (support::escape_control_characters), so that a name cannot break the line.
/// Text without them comes back unchanged. For showing only: never turn the result into a path.
QString visible_text(const QString& text);

/// The sentence that tells the user what failed: out of memory as OUT_OF_MEMORY_TEXT, a file
/// system error as "<reason>: <path>", anything else as its what(), UNEXPECTED_ERROR_TEXT when
/// that is empty.
QString describe(const std::exception& error);

/// Shows a modal message box whose text is never read as markup (names may hold '<' or '&').
void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);

/// Shows the exception in flight as a critical box titled `title`. Call only inside a catch
/// block; it never throws.
void report_current_exception(QWidget* parent, const QString& title) noexcept;

/// Runs `fn` so that no exception leaves it: a failure is shown as a critical box titled
/// `title`. Wrap every slot body in it. Returns whether `fn` finished without throwing.
template <class F>
bool guarded(QWidget* parent, const QString& title, F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
        return true;
    } catch (...) {
        report_current_exception(parent, title);
        return false;
    }
}

/// The thin busy indicator of the editors' side panels: a progress bar without a range or
/// text, 3 pixels high at every interface scale, hidden until shown.
QProgressBar* busy_strip();

/// The part of the screen that windows may use (panels and docks left out) for the window
/// `window`: the screen of its parent's window while it has a parent, else its own. Empty when
/// there is no screen.
QRect available_screen_area(const QWidget* window);

/// `size` with each side reduced, where it is larger, to that of available_screen_area(window),
/// so that a window or dialog opened at that size fits on the screen; unchanged without a screen.
QSize fit_to_screen(const QWidget* window, QSize size);

/// Whether `size` spans the whole width or height of available_screen_area(window). A window
/// manager draws its frame outside a window's size, so the frame of such a window would reach
/// past the screen's edge. False without a screen.
bool fills_screen(const QWidget* window, QSize size);

namespace detail {

/// Makes available_screen_area give `area` for the object's lifetime (tests: the offscreen
/// platform has one screen of a fixed size).
class ScopedScreenArea {
public:
    explicit ScopedScreenArea(const QRect& area);
    ~ScopedScreenArea();
    ScopedScreenArea(const ScopedScreenArea&) = delete;
    ScopedScreenArea& operator=(const ScopedScreenArea&) = delete;

private:
    std::optional<QRect> previous_;
};

}  // namespace detail

/// One action offered by an ActionDialog.
struct DialogAction {
    QString key;     ///< returned by selected_action() when chosen
    QString title;   ///< first line of the button
    QString detail;  ///< second line of the button
    bool preferred = false;

    bool operator==(const DialogAction&) const = default;
};

/// Everything an ActionDialog shows; fill it with designated initialisers.
struct ActionDialogSpec {
    QString window_title;
    QString heading;
    QString description;
    QString status_text;
    QString status_state = QStringLiteral("neutral");
    std::optional<QString> path;
    QString path_label = QStringLiteral("LOCATION");
    QString section_title = QStringLiteral("AVAILABLE ACTIONS");
    std::vector<DialogAction> actions = {};
    QString close_text = QStringLiteral("Done");
};

/// Modal dialog for status details with optional choices. An accepted dialog holds the key of
/// the chosen action; a rejected one holds none.
class ActionDialog : public QDialog {
    Q_OBJECT

public:
    explicit ActionDialog(const ActionDialogSpec& spec, QWidget* parent = nullptr);

    /// The chosen action's key; none until an action is chosen.
    std::optional<QString> selected_action() const { return selected_action_; }

protected:
    /// Records `key` and accepts the dialog.
    void _choose(const QString& key);

private:
    std::optional<QString> selected_action_;
};

}  // namespace morvane_capture::ui
