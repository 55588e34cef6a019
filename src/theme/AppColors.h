#pragma once

#include <QColor>

// The palette every screen shares. The brand colour and its gradient partner mark
// what the user acts on; the greys are the three text levels, borders and fills.
namespace AppColors {

inline constexpr QRgb brand = 0xFFEC445A;
inline constexpr QRgb brandGradientEnd = 0xFFD63651;
inline constexpr QRgb textPrimary = 0xFF111827;
inline constexpr QRgb textSecondary = 0xFF6B7280;
inline constexpr QRgb textFaint = 0xFF9CA3AF;
// Running text inside a dialog, between the primary and the secondary level.
inline constexpr QRgb textBody = 0xFF374151;
inline constexpr QRgb border = 0xFFE5E7EB;
inline constexpr QRgb divider = 0xFFF3F4F6;
inline constexpr QRgb fieldFill = 0xFFFAFAFA;
inline constexpr QRgb surface = 0xFFFFFFFF;

// Meaningful colours outside the brand palette.
inline constexpr QRgb successGreen = 0xFF10B981;
inline constexpr QRgb logoutRed = 0xFFE53935;
inline constexpr QRgb logoutRedBackground = 0xFFFFEBEE;

// The toolkit's standard named colours (Material swatches at their primary shade),
// used for notices, connection states and the debug menu's icons.
inline constexpr QRgb grey = 0xFF9E9E9E;
inline constexpr QRgb orange = 0xFFFF9800;
inline constexpr QRgb green = 0xFF4CAF50;
inline constexpr QRgb red = 0xFFF44336;
inline constexpr QRgb blue = 0xFF2196F3;
inline constexpr QRgb yellow = 0xFFFFEB3B;
inline constexpr QRgb purple = 0xFF9C27B0;
inline constexpr QRgb darkRed = 0xFFC62828;
inline constexpr QRgb lightRed = 0xFFFFEBEE;
inline constexpr QRgb lightGrey = 0xFFF5F5F5;
inline constexpr QRgb darkGrey = 0xFF424242;
// The confirm button of a destructive confirmation.
inline constexpr QRgb destructive = 0xFFEF4444;
// The standard notice bar's own background when a notice carries no colour, and its
// action's text (a pale brand that reads on every notice colour).
inline constexpr QRgb noticePlain = 0xFF323232;
inline constexpr QRgb noticeAction = 0xFFFFD1D7;
inline constexpr QRgb white = 0xFFFFFFFF;
inline constexpr QRgb black = 0xFF000000;

inline QColor color(QRgb rgba)
{
    return QColor::fromRgba(rgba);
}

// The colour at the given opacity (0..1), for the translucent fills and borders.
inline QColor withOpacity(QRgb rgba, double opacity)
{
    QColor c = QColor::fromRgba(rgba);
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

// The colour with the given alpha (0..255), for translucent layers over photos and bars.
inline QColor withAlpha(QRgb rgba, int alpha)
{
    QColor c = QColor::fromRgba(rgba);
    c.setAlpha(alpha);
    return c;
}

// "rgba(r, g, b, a)" for style sheets.
QString css(const QColor &color);
inline QString css(QRgb rgba)
{
    return css(QColor::fromRgba(rgba));
}

} // namespace AppColors
