#pragma once
// Internals of the theme module that tests reach.
#include <array>
#include <cstdint>
#include <optional>

#include <QString>
#include <QVariant>

namespace morvane_capture::ui::detail {

/// Points the asset folders at `root` (tests only; the program uses the folder beside it).
void set_asset_root_for_tests(const QString& root);

/// Unregisters every application font and lets the next install_fonts read the disk again
/// (tests only: fonts registered from a test's temporary folder die with that folder).
void forget_installed_fonts_for_tests();

/// Points the asset folders at `root` for its lifetime and then back where they were, so one
/// test's temporary folder never outlives it as the asset root of the next.
class ScopedAssetRoot {
public:
    explicit ScopedAssetRoot(const QString& root);
    ~ScopedAssetRoot();
    ScopedAssetRoot(const ScopedAssetRoot&) = delete;
    ScopedAssetRoot& operator=(const ScopedAssetRoot&) = delete;

private:
    QString previous_;
};

/// The font files registered by install_fonts, in order.
inline constexpr std::array<const char*, 8> FONT_FILES{
    "Inter-Regular.otf",   "Inter-Medium.otf",   "Inter-SemiBold.otf",   "Inter-Bold.otf",
    "Poppins-Regular.ttf", "Poppins-Medium.ttf", "Poppins-SemiBold.ttf", "Poppins-Bold.ttf",
};

/// A stored scale as a whole number: integers as they are, floating point truncated toward
/// zero (saturating), text holding an optional sign and decimal digits between blanks.
/// Nothing for anything else (letters, fractions, lists, NaN, infinities).
std::optional<int64_t> scale_integer(const QVariant& value);

/// The entry of SCALE_OPTIONS nearest to `value`; the smaller one on a tie.
int snap_scale(int64_t value);

/// A size of the style sheet: scaled(value, scale_percent) or, for borders, the value
/// truncated and not scaled.
int style_px(double value, int scale_percent, bool border = false);

}  // namespace morvane_capture::ui::detail
