#pragma once

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPalette>
#include <QString>

class QApplication;
class QWidget;

// The named text styles of the theme's type scale.
enum class TextStyle {
    displayLarge,
    headlineLarge,
    headlineMedium,
    titleLarge,
    titleMedium,
    titleSmall,
    bodyLarge,
    bodyMedium,
    bodySmall,
    labelLarge,
    labelMedium,
    labelSmall,
};

struct TextStyleSpec
{
    QRgb color;
    int size;          // logical pixels
    int weight;        // 400, 500, 600, 700
    double spacing;    // letter spacing in logical pixels
    double lineHeight; // 0 when the style sets none
};

// The one light theme: a palette for the standard controls plus a style sheet for
// what a palette cannot say (corner radii, borders, paddings), with the shared
// button variants chosen by the dynamic property "variant":
//   "raised" (brand fill), "raisedDanger" (red fill), "text" (brand text),
//   "textGrey" (grey text), "outline" (brand outline), "danger" (red on pale red).
// Cards are QFrames with the property "card" set to true; text fields are styled as a
// whole. The widgets of src/widgets rely on these names.
struct ThemeData
{
    QPalette palette;
    QString styleSheet;
    QFont font;
};

class AppTheme
{
public:
    AppTheme() = delete;

    static ThemeData lightTheme();
    // Installs the theme (palette, style sheet, application font) on the application.
    static void apply(QApplication &application);

    // The application font: Noto Sans CJK SC, falling back to Noto Color Emoji for
    // emoji, which the log and dialog texts use freely.
    // The application font, in the CJK family of the locale in force.
    static QFont appFont();
    static QString cjkFamily(const QString &localeName);

    static TextStyleSpec textStyle(TextStyle style);
    static QFont font(TextStyle style);
    // The same style with a different size or weight, as many screens need.
    static QFont font(TextStyle style, int size, int weight = 0);
    static QFont fontOf(int size, int weight, double spacing = 0);
    // Style-sheet declarations ("color: ...; font-size: ...") of a style.
    static QString css(TextStyle style);

    // A window narrower than 400 logical pixels counts as small.
    static bool isSmallScreen(const QWidget *context);
    static bool isSmallWidth(int width) { return width < 400; }
    // Page padding: 16 on a small screen, 24 otherwise.
    static int getPadding(const QWidget *context);
    static int paddingForWidth(int width) { return isSmallWidth(width) ? 16 : 24; }

    // The brand gradient (brand to its partner, top left to bottom right) over a rect.
    static QLinearGradient brandGradient(const QRectF &rect);
    // A page that paints its whole background in one colour.
    static void setPageBackground(QWidget *page, const QColor &colour);

    // Sizes of the theme's components.
    static constexpr int toolbarHeight = 48;
    static constexpr int cardRadius = 12;
    static constexpr int buttonRadius = 8;
    static constexpr int fieldRadius = 8;
};
