#pragma once

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QMargins>
#include <QPalette>
#include <QString>

#include <optional>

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

struct TextLook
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
// One widget's own look, for what a palette cannot carry: the application's style sheet
// sets every widget's text colour and the buttons' font, so text colours, button fonts and
// boxes (fill, border, corners, padding) go through a style sheet of the widget's own.
// A field left at its default says nothing, and the theme's sheet decides.
struct WidgetStyle
{
    enum class BorderSide { all, top, right };

    QColor text{};
    QColor background{}; // Qt::transparent clears what the theme paints
    QColor border{};     // drawn borderWidth wide on borderSide
    int borderWidth = 1; // 0 with no border colour: "no border"
    BorderSide borderSide = BorderSide::all;
    int radius = -1;             // corner radius, -1 leaves the theme's
    bool topCornersOnly = false; // the radius on the upper corners only
    std::optional<QMargins> padding{};
    int fontSize = 0; // pixels; buttons take theirs from the theme's sheet
    int fontWeight = 0;
    QColor hoverBackground{};
    bool sameWhenFocused = false; // also for the focused state, which the theme restyles for fields
    bool hideMenuIndicator = false;
};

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

    static TextLook textStyle(TextStyle style);
    static QFont font(TextStyle style);
    // The same style with a different size or weight, as many screens need.
    static QFont font(TextStyle style, int size, int weight = 0);
    static QFont fontOf(int size, int weight, double spacing = 0);
    // Style-sheet declarations ("color: ...; font-size: ...") of a style.
    static QString css(TextStyle style);

    // The style sheet of a WidgetStyle for the widgets the selector names; with an empty
    // selector, bare declarations (the widget itself and what it holds).
    static QString styleSheet(const QString &selector, const WidgetStyle &style);
    // Gives the widget its own look: for itself (and children of its Qt class unless it has an
    // object name). part names a sub-control ("::item" of a menu).
    static void setStyle(QWidget *widget, const WidgetStyle &style, const QString &part = {});
    // A label's text colour over a clear background without a border.
    static void setTextColour(QWidget *label, const QColor &colour);
    static void setTextColour(QWidget *label, QRgb colour);
    // Nothing painted behind the widget and no border (icons and texts on tinted rows).
    static void setClear(QWidget *widget);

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
