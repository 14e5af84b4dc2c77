#pragma once
// Texts and tables of the main window that several of its parts share.
#include <array>
#include <utility>

#include <QStringView>

#include "morvane_capture/models.h"
#include "morvane_capture/pipeline.h"

namespace morvane_capture::ui {

/// Release date of this version, shown in the About dialog; the release notes' newest entry
/// carries the same date.
inline constexpr QStringView UPDATED_DATE = u"2026-10-25";

/// The window accepts exactly the normal-map files the pipeline accepts.
using morvane_capture::SUPPORTED_NORMAL_SUFFIXES;

/// Title of the flat-surface setup button and of the installation's message boxes.
inline constexpr QStringView LIGHTING_CORRECTION_TITLE = u"Flat surface lighting correction";

/// Tool tip and accessible description of the flat-surface setup button: ten lines, the third
/// and seventh empty, no final line feed.
inline constexpr QStringView LIGHTING_CORRECTION_HELP =
    u"Corrects uneven lighting using photos of a flat, uniformly colored matte surface.\n"
    u"Useful for reusable capture lights scanning setups.\n"
    u"\n"
    u"Press and select a folder with light correction photos.\n"
    u"Use the same camera settings and light positions as the desired capture.\n"
    u"Include one photo per light, with matching dimensions and filename order.\n"
    u"\n"
    u"For a reusable normal-map reference, process the flat-surface photos as a separate dataset.\n"
    u"Place its main normal map beside future capture photos and rename it to flat_reference.tiff.\n"
    u"This reference is applied to flattened normals only.";

/// The label a progress stage is shown with. No default branch: a new stage must get a label
/// here (-Wswitch warns otherwise).
constexpr QStringView stage_label(ProgressStage stage) {
    switch (stage) {
        case ProgressStage::DISCOVERY: return u"Preparing";
        case ProgressStage::CALIBRATION: return u"Light calibration";
        case ProgressStage::PREPROCESSING: return u"Preparing images";
        case ProgressStage::NORMALS: return u"Building normal map";
        case ProgressStage::OUTPUT: return u"Saving files";
        case ProgressStage::FLATTEN: return u"Flattening normal";
        case ProgressStage::DEPTH: return u"Creating displacement";
        case ProgressStage::COMPLETE: return u"Finished";
    }
    return {};
}

/// Every stage with its label, in stage order.
inline constexpr std::array<std::pair<ProgressStage, QStringView>, 8> PROGRESS_STAGE_LABELS{{
    {ProgressStage::DISCOVERY, stage_label(ProgressStage::DISCOVERY)},
    {ProgressStage::CALIBRATION, stage_label(ProgressStage::CALIBRATION)},
    {ProgressStage::PREPROCESSING, stage_label(ProgressStage::PREPROCESSING)},
    {ProgressStage::NORMALS, stage_label(ProgressStage::NORMALS)},
    {ProgressStage::OUTPUT, stage_label(ProgressStage::OUTPUT)},
    {ProgressStage::FLATTEN, stage_label(ProgressStage::FLATTEN)},
    {ProgressStage::DEPTH, stage_label(ProgressStage::DEPTH)},
    {ProgressStage::COMPLETE, stage_label(ProgressStage::COMPLETE)},
}};

}  // namespace morvane_capture::ui
