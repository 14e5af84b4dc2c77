#pragma once
// The run panel's progress bar: it paints itself (track, fill, and while a job runs either a
// sheen over the fill or a travelling pill on an empty range) and never changes the range or
// value its owner sets.
#include <QProgressBar>
#include <QString>

class QTimer;

namespace morvane_capture::ui {

/// Scale and colour scheme the bar paints with.
struct ActiveProgressBarSpec {
    int scale_percent = 100;
    QString color_scheme;
};

/// A progress bar whose motion never changes its reported progress value.
class ActiveProgressBar : public QProgressBar {
    Q_OBJECT

public:
    static constexpr int ANIMATION_INTERVAL_MS = 90;

    /// Made without a parent; the owner's layout adopts it. The timer is not started.
    explicit ActiveProgressBar(const ActiveProgressBarSpec& spec);

    /// Stores the scale and scheme and repaints; the animation state is untouched.
    void set_visual_context(const ActiveProgressBarSpec& spec);
    /// Starts the animation while active and allowed by the style; inactive stops it and
    /// returns it to its start. Repeating a call keeps a running animation as it is.
    void set_processing_active(bool active);
    bool is_animation_running() const;

    int scale_percent() const { return _scale_percent; }
    const QString& color_scheme() const { return _color_scheme; }
    bool processing_active() const { return _processing_active; }
    double animation_phase() const { return _animation_phase; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool _animations_allowed() const;

private slots:
    void _advance_animation();

private:
    int _scale_percent;
    QString _color_scheme;
    bool _processing_active = false;
    double _animation_phase = 0.0;
    QTimer* _animation_timer;
};

}  // namespace morvane_capture::ui
