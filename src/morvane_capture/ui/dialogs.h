#pragma once
// The action dialog: a status badge, a heading, a description, an optional path card and
// optional offered actions as large buttons, closed by picking one action or by "Done".
#include <optional>
#include <vector>

#include <QDialog>
#include <QString>

namespace morvane_capture::ui {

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
