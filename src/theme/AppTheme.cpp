/*
 * Builds the look of the whole application and of single widgets as Qt palettes, fonts and
 * style-sheet text. apply() takes one ThemeData from lightTheme(), which joins a palette, the
 * sheet of buildStyleSheet() and appFont(), and installs it on the application. Text styles start
 * in the table of textStyle() and leave as fonts through fontOf() or as declarations through
 * css(). A single widget's look runs from a WidgetStyle through declarations() and styleSheet() to
 * setStyle(), which replaces the widget's own sheet, so of several such calls on one widget the
 * last one decides.
 */
#include "theme/AppTheme.h"

#include "l10n/AppLocalizations.h"
#include "theme/AppColors.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>
#include <QWidget>

// Alpha is written as a whole number from 0 to 255, so the brand colour becomes "rgba(236, 68, 90,
// 255)".
QString AppColors::css(const QColor &color)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

namespace {

// Rounds a numeric weight down to the nearest step listed here, so 650 gives DemiBold and 400
// gives Normal. The tests must run from the highest limit down, or 700 would already stop at
// Medium.
QFont::Weight qtWeight(int weight)
{
    if (weight >= 700)
        return QFont::Bold;
    if (weight >= 600)
        return QFont::DemiBold;
    if (weight >= 500)
        return QFont::Medium;
    return QFont::Normal;
}

// Drops the alpha, so it suits opaque colours only: 0xFFEC445A becomes "#ec445a". Colours that may
// be translucent go through AppColors::css() instead.
QString hex(QRgb rgba)
{
    return QColor::fromRgba(rgba).name(QColor::HexRgb);
}

// Joins the sheet from pieces that each number their own placeholders: %1 is the primary text
// colour in the first piece but the brand in the button piece. Rules with a property selector
// outrank the plain QPushButton rule, so a button without a variant keeps the transparent base
// look with brand text.
QString buildStyleSheet()
{
    const QString brand = hex(AppColors::brand);
    const QString primary = hex(AppColors::textPrimary);
    const QString secondary = hex(AppColors::textSecondary);
    const QString border = hex(AppColors::border);
    const QString fill = hex(AppColors::fieldFill);
    // The translucent tints are written as numbers and do not follow the palette constants: 236,
    // 68, 90 is the brand and 107, 114, 128 the secondary grey. A focused text field gets 1 px
    // less padding because its border grows by 1 px: 13 + 1 and 12 + 2 both make 14, so the text
    // does not move on focus.
    QString sheet;
    sheet += QStringLiteral("QWidget { color: %1; }"
                            "QToolTip { color: white; background: rgba(97, 97, 97, 230); border: none;"
                            " border-radius: 4px; padding: 4px 8px; font-size: 12px; }")
                 .arg(primary);
    // Raised buttons: brand fill, white label, corner radius 8, padding 16 x 8, 13 px.
    sheet += QStringLiteral("QPushButton { border: none; border-radius: 8px; padding: 8px 16px;"
                            " font-size: 13px; font-weight: 400; background: transparent; color: %1; }"
                            "QPushButton:focus { outline: none; }"
                            "QPushButton[variant=\"raised\"] { background: %1; color: white; }"
                            "QPushButton[variant=\"raised\"]:hover { background: %2; }"
                            "QPushButton[variant=\"raised\"]:disabled { background: rgba(236, 68, 90, 97); }"
                            "QPushButton[variant=\"raisedDanger\"] { background: %3; color: white; }"
                            "QPushButton[variant=\"text\"] { color: %1; }"
                            "QPushButton[variant=\"text\"]:hover { background: rgba(236, 68, 90, 20); }"
                            "QPushButton[variant=\"textGrey\"] { color: %4; }"
                            "QPushButton[variant=\"textGrey\"]:hover { background: rgba(107, 114, 128, 20); }"
                            "QPushButton[variant=\"plain\"] { color: %5; text-align: left; }"
                            "QPushButton[variant=\"plain\"]:hover { background: %6; }"
                            "QPushButton[variant=\"danger\"] { color: %7; background: %8; text-align: left; }"
                            "QPushButton[variant=\"danger\"]:hover { background: #FFCDD2; }"
                            "QPushButton[variant=\"outline\"] { color: %1; background: white;"
                            " border: 1.5px solid %1; border-radius: 16px; font-weight: 600; }"
                            "QPushButton[variant=\"outline\"]:disabled { background: rgba(255, 255, 255, 153);"
                            " color: rgba(236, 68, 90, 153); border-color: rgba(236, 68, 90, 153); }")
                 .arg(brand, hex(AppColors::brandGradientEnd), hex(AppColors::red), secondary, primary,
                      hex(AppColors::divider), hex(AppColors::logoutRed), hex(AppColors::logoutRedBackground));
    sheet += QStringLiteral("QToolButton { border: none; border-radius: 6px; background: transparent; padding: 2px; }"
                            "QToolButton:hover { background: rgba(107, 114, 128, 25); }");
    // Text fields: filled, outlined, radius 8, 1 px border, 2 px brand border when focused.
    sheet += QStringLiteral("QLineEdit, QPlainTextEdit, QTextEdit { background: %1; border: 1px solid %2;"
                            " border-radius: 8px; padding: 13px 15px; font-size: 14px; color: %3;"
                            " selection-background-color: rgba(236, 68, 90, 80); }"
                            "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid %4;"
                            " padding: 12px 14px; }")
                 .arg(fill, border, primary, brand);
    // Cards: white, no elevation, radius 12, 0.5 px border.
    sheet += QStringLiteral("QFrame[card=\"true\"] { background: white; border: 1px solid %1; border-radius: 12px; }"
                            "QFrame[card=\"true\"] QLabel { border: none; background: transparent; }")
                 .arg(border);
    // The line rules take away the arrow buttons and the page rules the fill of the track, which
    // leaves only the handle. Its minimum height keeps it large enough to grab when the content is
    // very long.
    sheet += QStringLiteral(
        "QScrollArea { background: transparent; border: none; }"
        "QScrollArea > QWidget > QWidget { background: transparent; }"
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(0, 0, 0, 60); border-radius: 4px; min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
    return sheet;
}

} // namespace

// Compares the locale name exactly as spelled here; every name other than "ja" and "zh_Hant" gets
// the SC family.
QString AppTheme::cjkFamily(const QString &localeName)
{
    // One family serves Chinese, Japanese and Korean, but each region draws some of the
    // shared characters differently: the family of the locale gives its own shapes.
    if (localeName == QLatin1String("ja"))
        return QStringLiteral("Noto Sans CJK JP");
    if (localeName == QLatin1String("zh_Hant"))
        return QStringLiteral("Noto Sans CJK TC");
    return QStringLiteral("Noto Sans CJK SC");
}

QFont AppTheme::appFont()
{
    const QString family = cjkFamily(AppLocalizations::current().localeName());
    QFont font(family);
    // The order matters: Qt tries the families from first to last, so the emoji family serves
    // characters the CJK family lacks.
    font.setFamilies({family, QStringLiteral("Noto Color Emoji")});
    font.setPixelSize(14);
    return font;
}

ThemeData AppTheme::lightTheme()
{
    ThemeData theme;
    QPalette palette;
    const QColor white(Qt::white);
    const QColor primary = AppColors::color(AppColors::textPrimary);
    const QColor brand = AppColors::color(AppColors::brand);
    palette.setColor(QPalette::Window, white);
    palette.setColor(QPalette::Base, white);
    palette.setColor(QPalette::AlternateBase, AppColors::color(AppColors::fieldFill));
    palette.setColor(QPalette::WindowText, primary);
    palette.setColor(QPalette::Text, primary);
    palette.setColor(QPalette::ButtonText, primary);
    palette.setColor(QPalette::Button, white);
    palette.setColor(QPalette::Highlight, brand);
    palette.setColor(QPalette::HighlightedText, white);
    palette.setColor(QPalette::Link, brand);
    palette.setColor(QPalette::PlaceholderText, AppColors::color(AppColors::textFaint));
    palette.setColor(QPalette::ToolTipBase, QColor(97, 97, 97));
    palette.setColor(QPalette::ToolTipText, white);
    // setColor() without a group writes every group, so the disabled colours must come after the
    // general ones or they would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::Text, AppColors::color(AppColors::textFaint));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, AppColors::color(AppColors::textFaint));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, AppColors::color(AppColors::textFaint));
    theme.palette = palette;
    theme.styleSheet = buildStyleSheet();
    theme.font = appFont();
    return theme;
}

void AppTheme::apply(QApplication &application)
{
    // The font family is chosen for the locale in force at this moment, so after a change of
    // locale apply() has to run again for the application font to follow.
    const ThemeData theme = lightTheme();
    application.setFont(theme.font);
    application.setPalette(theme.palette);
    application.setStyleSheet(theme.styleSheet);
}

// The values follow the field order of TextLook: colour, size, weight, letter spacing, line
// height.
TextLook AppTheme::textStyle(TextStyle style)
{
    switch (style) {
    case TextStyle::displayLarge:
        return {AppColors::textPrimary, 24, 500, -0.5, 0};
    case TextStyle::headlineLarge:
        return {AppColors::textPrimary, 18, 500, -0.3, 0};
    case TextStyle::headlineMedium:
        return {AppColors::textPrimary, 16, 500, -0.2, 0};
    case TextStyle::titleLarge:
        return {AppColors::textPrimary, 14, 500, -0.1, 0};
    case TextStyle::titleMedium:
        return {AppColors::textPrimary, 13, 400, 0, 0};
    case TextStyle::titleSmall:
        return {AppColors::textSecondary, 12, 400, 0, 0};
    case TextStyle::bodyLarge:
        return {AppColors::textPrimary, 14, 400, 0, 1.4};
    case TextStyle::bodyMedium:
        return {AppColors::textSecondary, 12, 400, 0, 1.3};
    case TextStyle::bodySmall:
        return {AppColors::textFaint, 11, 400, 0, 1.2};
    case TextStyle::labelLarge:
        return {AppColors::textPrimary, 12, 400, 0.1, 0};
    case TextStyle::labelMedium:
        return {AppColors::textPrimary, 11, 400, 0.1, 0};
    case TextStyle::labelSmall:
        return {AppColors::textPrimary, 10, 400, 0.2, 0};
    }
    // The switch has no default, so a compiler can point out a new style that lacks a case. This
    // return serves only values outside the enum.
    return {AppColors::textPrimary, 14, 400, 0, 0};
}

// Starts from appFont(), so each text style keeps the locale's family and the emoji fallback, and
// then replaces the size and weight. A spacing of 0 leaves the font's own letter spacing alone.
QFont AppTheme::fontOf(int size, int weight, double spacing)
{
    QFont font = appFont();
    font.setPixelSize(size);
    font.setWeight(qtWeight(weight));
    if (spacing != 0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    return font;
}

QFont AppTheme::font(TextStyle style)
{
    const TextLook look = textStyle(style);
    return fontOf(look.size, look.weight, look.spacing);
}

// A size or weight of 0 or less means "take the style's own": bodySmall with size 0 and weight 600
// gives 11 px DemiBold. The letter spacing comes from the style even when the size is changed.
QFont AppTheme::font(TextStyle style, int size, int weight)
{
    const TextLook look = textStyle(style);
    return fontOf(size > 0 ? size : look.size, weight > 0 ? weight : look.weight, look.spacing);
}

// Letter spacing and line height are left out, so a caller that needs them must take them from
// textStyle(). titleSmall gives "color: #6b7280; font-size: 12px; font-weight: 400;".
QString AppTheme::css(TextStyle style)
{
    const TextLook look = textStyle(style);
    return QStringLiteral("color: %1; font-size: %2px; font-weight: %3;")
        .arg(hex(look.color))
        .arg(look.size)
        .arg(look.weight);
}

bool AppTheme::isSmallScreen(const QWidget *context)
{
    // Measures the top-level window, not the widget itself, so a narrow widget in a wide window
    // does not count as small. A null context counts as not small, which makes getPadding() return
    // 24.
    const QWidget *window = context ? context->window() : nullptr;
    return window && isSmallWidth(window->width());
}

int AppTheme::getPadding(const QWidget *context)
{
    return isSmallScreen(context) ? 16 : 24;
}

// The gradient's end points are the rect's own corners, so it must be painted in the same
// coordinates as the rect; another rect needs a new gradient.
QLinearGradient AppTheme::brandGradient(const QRectF &rect)
{
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0, AppColors::color(AppColors::brand));
    gradient.setColorAt(1, AppColors::color(AppColors::brandGradientEnd));
    return gradient;
}

void AppTheme::setPageBackground(QWidget *page, const QColor &colour)
{
    // A plain QWidget does not fill itself with its Window colour unless this is switched on.
    // Starting from the page's current palette keeps its other colours.
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, colour);
    page->setPalette(palette);
}

namespace {

// Writes only what the style sets: an invalid colour, a negative radius, an absent padding or a
// font value of 0 adds nothing, and a default WidgetStyle gives an empty string. Qt::transparent
// is a valid colour, so it is written out and clears the background.
QString declarations(const WidgetStyle &style)
{
    QString out;
    if (style.text.isValid())
        out += QStringLiteral("color: %1; ").arg(AppColors::css(style.text));
    if (style.background.isValid())
        out += QStringLiteral("background: %1; ").arg(AppColors::css(style.background));
    if (style.border.isValid()) {
        const QString line = QStringLiteral("%1px solid %2").arg(style.borderWidth).arg(AppColors::css(style.border));
        switch (style.borderSide) {
        case WidgetStyle::BorderSide::all:
            out += QStringLiteral("border: %1; ").arg(line);
            break;
        case WidgetStyle::BorderSide::top:
            // "border: none" comes first to remove the border the theme draws on all sides; placed
            // after the single side it would erase that one too.
            out += QStringLiteral("border: none; border-top: %1; ").arg(line);
            break;
        case WidgetStyle::BorderSide::right:
            out += QStringLiteral("border: none; border-right: %1; ").arg(line);
            break;
        }
    } else if (style.borderWidth == 0) {
        // Reached only without a border colour. The default width of 1 then writes nothing and
        // leaves the theme's border, while a width of 0 removes it.
        out += QStringLiteral("border: none; ");
    }
    // A radius of 0 is written and squares the corners.
    if (style.radius >= 0) {
        out += style.topCornersOnly
                   ? QStringLiteral("border-top-left-radius: %1px; border-top-right-radius: %1px; ").arg(style.radius)
                   : QStringLiteral("border-radius: %1px; ").arg(style.radius);
    }
    if (style.padding) {
        // Style sheets list the sides as top, right, bottom, left, while QMargins is built from
        // left, top, right, bottom: QMargins(1, 2, 3, 4) becomes "padding: 2px 3px 4px 1px;".
        const QMargins &p = *style.padding;
        out +=
            QStringLiteral("padding: %1px %2px %3px %4px; ").arg(p.top()).arg(p.right()).arg(p.bottom()).arg(p.left());
    }
    if (style.fontSize > 0)
        out += QStringLiteral("font-size: %1px; ").arg(style.fontSize);
    if (style.fontWeight > 0)
        out += QStringLiteral("font-weight: %1; ").arg(style.fontWeight);
    return out.trimmed();
}

// The Qt class a selector names: type selectors match subclasses, and our own classes'
// names are not known to the style sheet.
QString typeSelector(const QWidget *widget)
{
    if (qobject_cast<const QMenu *>(widget))
        return QStringLiteral("QMenu");
    if (qobject_cast<const QToolButton *>(widget))
        return QStringLiteral("QToolButton");
    if (qobject_cast<const QPushButton *>(widget))
        return QStringLiteral("QPushButton");
    if (qobject_cast<const QTextEdit *>(widget))
        return QStringLiteral("QTextEdit");
    if (qobject_cast<const QLabel *>(widget))
        return QStringLiteral("QLabel");
    // Has to come after QTextEdit and QLabel, which derive from QFrame and would otherwise be
    // named by the wider type.
    if (qobject_cast<const QFrame *>(widget))
        return QStringLiteral("QFrame");
    return QStringLiteral("QWidget");
}

} // namespace

QString AppTheme::styleSheet(const QString &selector, const WidgetStyle &style)
{
    const QString body = declarations(style);
    // Bare declarations have no selector to attach a state to, so sameWhenFocused, hoverBackground
    // and hideMenuIndicator have no effect here.
    if (selector.isEmpty())
        return body;
    // The states are appended to the end of the selector text, so it should name a single
    // selector: with "A, B" the hover rule would apply to A at all times and to B only when
    // hovered.
    QString sheet = style.sameWhenFocused ? QStringLiteral("%1, %1:focus { %2 }").arg(selector, body)
                                          : QStringLiteral("%1 { %2 }").arg(selector, body);
    if (style.hoverBackground.isValid())
        sheet += QStringLiteral(" %1:hover { background: %2; }").arg(selector, AppColors::css(style.hoverBackground));
    if (style.hideMenuIndicator)
        sheet += QStringLiteral(" %1::menu-indicator { image: none; }").arg(selector);
    return sheet;
}

// The widget must not be null, and its object name must be set before this call because the
// selector is built from it now. A label named "title" gives "QLabel#title", and a nameless menu
// with the part "::item" gives "QMenu::item".
void AppTheme::setStyle(QWidget *widget, const WidgetStyle &style, const QString &part)
{
    QString selector = typeSelector(widget);
    if (!widget->objectName().isEmpty())
        selector += QLatin1Char('#') + widget->objectName();
    // Replaces the whole sheet the widget had, so one WidgetStyle must carry everything the widget
    // needs. A widget's own sheet wins over the application's.
    widget->setStyleSheet(styleSheet(selector + part, style));
}

void AppTheme::setTextColour(QWidget *label, const QColor &colour)
{
    // The width of 0 without a border colour is what makes declarations() write "border: none".
    setStyle(label, {.text = colour, .background = Qt::transparent, .borderWidth = 0});
}

void AppTheme::setTextColour(QWidget *label, QRgb colour)
{
    // AppColors::color() keeps the alpha of the value, which QColor's own constructor from a QRgb
    // would drop.
    setTextColour(label, AppColors::color(colour));
}

void AppTheme::setClear(QWidget *widget)
{
    // The text colour is not set here, and since setStyle() replaces the sheet, a colour given
    // earlier by setTextColour() is lost.
    setStyle(widget, {.background = Qt::transparent, .borderWidth = 0});
}
