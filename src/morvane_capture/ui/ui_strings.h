#pragma once
// The window's texts that hold characters outside ASCII (check mark, circle, dashes, middle
// dot, ellipsis), kept in this one UTF-8 file so that no other source depends on its encoding.
#include <QString>

namespace morvane_capture::ui::strings {

using namespace Qt::StringLiterals;

// ---- symbols of the setup buttons and output choices ----
inline const QString CHECK_MARK = u"✓"_s;
inline const QString OPEN_CIRCLE = u"○"_s;
inline const QString EM_DASH = u"—"_s;

/// Joins a label and its detail: space, middle dot, space.
inline const QString DOT = u" · "_s;

// ---- button texts that announce a dialog or a running state ----
inline const QString ADD_DATASET = u"Add &dataset…"_s;
inline const QString BROWSE = u"&Browse…"_s;
inline const QString PROCESSING = u"Processing…"_s;

// ---- texts with a middle dot or an ellipsis ----
inline const QString ABOUT_SUBTITLE = u"Photometric stereo processing · Atelier toolset"_s;
inline const QString SOME_OUTPUTS_SAVED_NOTE = u"Some output files were saved · The remaining queue was not processed"_s;
inline const QString STOPPED_WITH_OUTPUTS = u"Stopped · Some output files were saved; the remaining queue was not processed"_s;
inline const QString STOPPED_SAFELY = u"Stopped · Processing ended safely"_s;
inline const QString COMPLETE_PREFIX = u"Complete · Processed "_s;
inline const QString CHECKING_SUFFIX = u"…"_s;
inline const QString VALID_PREFIX = u"✓  "_s;
inline const QString VALID_SUFFIX = u" · Ready"_s;

}  // namespace morvane_capture::ui::strings
