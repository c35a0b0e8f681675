/*
 * Gives the application its look: a Fusion-based style, a palette, a style sheet and the Onest
 * font. applyAppTheme installs the four in a fixed order, while the functions in the theme
 * namespace supply colours and fonts both to it and to other callers. The colours resolve to
 * constants of the m3 namespaces, so palette and style sheet draw on one source and stay in step.
 * Font registration is lazy and shared: any request for a font triggers it, and a static flag
 * stops it from being repeated once it has worked.
 */
#include "ui/app_theme.h"

#include "ui/font_files.h"
#include "ui/theme_colors.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QPalette>
#include <QProxyStyle>
#include <QStandardPaths>
#include <QStyleFactory>

namespace nuv {

namespace {

QColor argb(std::uint32_t value)
{
    // The value is read as 0xAARRGGBB. fromRgba keeps the alpha byte, which the QColor constructor
    // taking a QRgb would ignore, making the colour opaque.
    return QColor::fromRgba(value);
}

// Fusion with the tooltip delay of the application.
class AppStyle : public QProxyStyle {
public:
    // QProxyStyle takes ownership of the Fusion style created here, so nothing else may delete it.
    AppStyle()
        : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
    {
    }

    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_ToolTip_WakeUpDelay)
            return theme::kTooltipDelayMs;
        // The time in milliseconds after one tooltip closes during which the next appears without
        // the wake-up delay.
        if (hint == SH_ToolTip_FallAsleepDelay)
            return 2000;
        // Other hints must go on to the base class, which asks Fusion; returning a constant here
        // would change unrelated widget behaviour.
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Where a font resource is added from. Qt on Windows draws a font added from
// memory in a fallback face wherever the application's default font is used
// (its DirectWrite engine, which the vertical hinting chooses), and fakes
// the bold and semi-bold faces from the regular one, though QFontInfo names
// the font: there the font is added from a file, a copy kept in the user's
// local application data, or when that folder cannot be written, in the
// temporary folder.
QString fontSource(const QString &resource)
{
#ifdef Q_OS_WIN
    return fontFileSource(resource, {QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                                         + QStringLiteral("/fonts"),
                                     QDir::tempPath() + QStringLiteral("/nuv_vudozorad_fonts")});
#else
    return resource;
#endif
}

// Registers the embedded Onest files once they can be found (a failed try
// is repeated on the next call: resources register in static constructors,
// which may run after an early caller).
bool registerOnest()
{
    static bool registered = false;
    if (registered)
        return true;
    // The faces are added one by one, and one success is enough to count as registered. Checking
    // that the resource exists first keeps fontSource from being asked for a file that is not
    // there yet; addApplicationFont reports failure as -1.
    for (const char *file : {"Onest_400Regular.ttf", "Onest_500Medium.ttf", "Onest_600SemiBold.ttf",
                             "Onest_700Bold.ttf", "Onest_800ExtraBold.ttf"}) {
        const QString resource = QStringLiteral(":/nuv/fonts/onest/") + QLatin1String(file);
        if (QFile::exists(resource) && QFontDatabase::addApplicationFont(fontSource(resource)) >= 0)
            registered = true;
    }
    return registered;
}

// Covers what widgets paint through the style; the parts named in the style sheet take their
// colours from there, so a colour change usually concerns both.
QPalette appPalette()
{
    QPalette palette;
    // QPalette::All writes the active, inactive and disabled groups together. The disabled
    // overrides below must therefore stay after these calls, or they would be overwritten with the
    // normal colours.
    const auto set = [&palette](QPalette::ColorRole role, const QColor &color) {
        palette.setColor(QPalette::All, role, color);
    };
    set(QPalette::Window, theme::windowBackground());
    set(QPalette::WindowText, theme::text());
    set(QPalette::Base, theme::panelBackground());
    set(QPalette::AlternateBase, theme::surfaceLow());
    set(QPalette::Text, theme::text());
    set(QPalette::PlaceholderText, theme::textFaint());
    set(QPalette::Button, theme::panelBackground());
    set(QPalette::ButtonText, theme::text());
    set(QPalette::BrightText, theme::onPrimary());
    set(QPalette::Highlight, theme::primaryContainer());
    set(QPalette::HighlightedText, theme::onPrimaryContainer());
    set(QPalette::ToolTipBase, theme::barBackground());
    set(QPalette::ToolTipText, theme::barText());
    set(QPalette::Link, theme::primary());
    set(QPalette::LinkVisited, theme::primary());
    set(QPalette::Light, theme::panelBackground());
    set(QPalette::Midlight, theme::surfaceLow());
    set(QPalette::Mid, theme::outlineFaint());
    set(QPalette::Dark, theme::outline());
    set(QPalette::Shadow, QColor(0, 0, 0, 60));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, theme::disabled());
    palette.setColor(QPalette::Disabled, QPalette::Base, theme::surfaceLow());
    return palette;
}

QString appStyleSheet()
{
    // Written as #AARRGGBB, which Qt style sheets accept, so translucent colours such as the
    // disabled text keep their alpha.
    const auto hex = [](const QColor &color) { return color.name(QColor::HexArgb); };
    // The @ names are placeholders, filled in below. In the focus rules the border grows by 1px
    // and the side padding shrinks by 1px (1 + 8 = 2 + 7 for QLineEdit, 1 + 10 = 2 + 9 for
    // QComboBox), so the text does not shift sideways when a field gains focus.
    QString sheet = QStringLiteral(R"(
QToolTip { color: @barText; background: @bar; border: 1px solid @barOutline; border-radius: 6px;
           padding: 5px 8px; }
QMenu { background: @panel; border: 1px solid @outlineFaint; border-radius: 10px; padding: 6px 0; }
QMenu::item { padding: 7px 22px 7px 12px; color: @text; border-radius: 6px; margin: 0 6px; }
QMenu::item:selected { background: @surfaceHigh; }
QMenu::item:disabled { color: @disabled; }
QMenu::icon { padding-left: 10px; }
QMenu::separator { height: 1px; background: @outlineFaint; margin: 6px 10px; }
QLineEdit { background: @panel; border: 1px solid @outline; border-radius: 8px; padding: 0 8px;
            selection-background-color: @primaryContainer; selection-color: @onPrimaryContainer; }
QLineEdit:focus { border: 2px solid @primary; padding: 0 7px; }
QLineEdit:disabled { color: @disabled; border-color: @outlineFaint; }
QComboBox { background: @panel; border: 1px solid @outline; border-radius: 8px; padding: 0 10px; min-height: 38px; }
QComboBox:focus { border: 2px solid @primary; padding: 0 9px; }
QComboBox:disabled { color: @disabled; border-color: @outlineFaint; }
QComboBox::drop-down { border: none; width: 26px; }
QComboBox QAbstractItemView { background: @panel; border: 1px solid @outlineFaint; outline: none;
                              selection-background-color: @surfaceHigh; selection-color: @text; padding: 4px; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: @scroll; border-radius: 3px; min-height: 32px; }
QScrollBar::handle:vertical:hover { background: @outline; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:horizontal { background: @scroll; border-radius: 3px; min-width: 32px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QDialog { background: @panel; }
)");
    // Order matters, because replacement is by plain text: a name that begins with another must
    // come before it. If @bar went first, @barText would become a colour followed by "Text" and
    // the rule would break. The same holds for @outlineFaint before @outline and @primaryContainer
    // before @primary. A new placeholder needs an entry here, or its name stays in the sheet.
    const std::pair<const char *, QColor> colours[] = {
        {"@barOutline", theme::barOutline()},
        {"@barText", theme::barText()},
        {"@bar", theme::barBackground()},
        {"@panel", theme::panelBackground()},
        {"@outlineFaint", theme::outlineFaint()},
        {"@outline", theme::outline()},
        {"@text", theme::text()},
        {"@surfaceHigh", theme::surfaceHigh()},
        {"@disabled", theme::disabled()},
        {"@primaryContainer", theme::primaryContainer()},
        {"@onPrimaryContainer", theme::onPrimaryContainer()},
        {"@primary", theme::primary()},
        {"@scroll", theme::withAlpha(theme::outline(), 0.45)},
    };
    for (const auto &[name, colour] : colours)
        sheet.replace(QLatin1String(name), hex(colour));
    return sheet;
}

} // namespace

// Needs a constructed QApplication. The application takes ownership of the new style.
void applyAppTheme(QApplication &application)
{
    registerOnest();
    application.setStyle(new AppStyle);
    application.setPalette(appPalette());
    application.setStyleSheet(appStyleSheet());
    // Last: every new style (the style sheet brings one) gives menus, item
    // views (the drop-down lists), tooltips and message boxes the platform's
    // fonts again (Tahoma 8 pt on Windows); the application font replaces them.
    application.setFont(theme::font(14));
}

namespace theme {

// In order of preference: Qt moves on to the next family when one is not installed or lacks a
// character, so text still appears if Onest could not be registered.
QStringList fontFamilies()
{
    return {QStringLiteral("Onest"), QStringLiteral("Segoe UI"), QStringLiteral("SF Pro Text"),
            QStringLiteral("Tahoma"), QStringLiteral("Arial")};
}

// Not a plain query: it tries the registration itself if that has not succeeded yet.
bool onestAvailable()
{
    return registerOnest();
}

// Registers Onest first, so it also works for callers that run before applyAppTheme. Sizes are
// whole pixels: 13.4 becomes 13 and 13.5 becomes 14.
QFont font(qreal pixelSize, QFont::Weight weight)
{
    registerOnest();
    QFont result;
    result.setFamilies(fontFamilies());
    result.setPixelSize(qRound(pixelSize));
    result.setWeight(weight);
    // On Windows this preference brings in the DirectWrite engine, the reason why fontSource
    // supplies files there; change the two together.
    result.setHintingPreference(QFont::PreferVerticalHinting);
    return result;
}

QColor primary()
{
    return argb(m3::light::primary);
}
QColor onPrimary()
{
    return argb(m3::light::onPrimary);
}
QColor primaryContainer()
{
    return argb(m3::light::primaryContainer);
}
QColor onPrimaryContainer()
{
    return argb(m3::light::onPrimaryContainer);
}
QColor windowBackground()
{
    return argb(m3::light::surfaceContainer);
}
QColor panelBackground()
{
    return argb(m3::light::surfaceContainerLowest);
}
// Taken straight from a palette tone, not from a role of the light scheme like its neighbours, so
// redefining the scheme's roles leaves it as it is.
QColor surfaceLow()
{
    return argb(m3::neutralPalette::tone96);
}
QColor surfaceHigh()
{
    return argb(m3::light::surfaceContainerHigh);
}
QColor text()
{
    return argb(m3::light::onSurface);
}
QColor textMuted()
{
    return argb(m3::light::onSurfaceVariant);
}
// The same constant as outline() today, kept apart so that faint text and borders can be changed
// separately.
QColor textFaint()
{
    return argb(m3::light::outline);
}
QColor outline()
{
    return argb(m3::light::outline);
}
QColor outlineFaint()
{
    return argb(m3::light::outlineVariant);
}
// The normal text colour at 38 % opacity, so the result on screen depends on what lies beneath it.
QColor disabled()
{
    return withAlpha(argb(m3::light::onSurface), 0.38);
}
QColor destructive()
{
    return argb(m3::light::error);
}
QColor errorContainer()
{
    return argb(m3::light::errorContainer);
}
QColor onErrorContainer()
{
    return argb(m3::light::onErrorContainer);
}
QColor amber()
{
    return argb(m3::amber::harmonized);
}
QColor amberText()
{
    return argb(m3::amber::color);
}
QColor amberContainer()
{
    return argb(m3::amber::container);
}
QColor green()
{
    return argb(m3::green::color);
}
QColor teal()
{
    return argb(m3::teal::color);
}
QColor purple()
{
    return argb(m3::purple::color);
}
QColor speakerGrey()
{
    return argb(m3::neutralVariantPalette::tone60);
}

// The bar is dark while the rest uses the light scheme, so its colours come from palette tones:
// low ones (10, 17, 30) for surfaces and outline, high ones (98, 80) for text. Tone 0 is black and
// 100 white.
QColor barBackground()
{
    return argb(m3::neutralPalette::tone10);
}
QColor barSurface()
{
    return argb(m3::neutralPalette::tone17);
}
QColor barOutline()
{
    return argb(m3::neutralPalette::tone30);
}
QColor barText()
{
    return argb(m3::neutralPalette::tone98);
}
QColor barTextMuted()
{
    return argb(m3::neutralPalette::tone80);
}
// Uses the dark-scheme variant, unlike green(), because it is drawn on the dark bar.
QColor barGreen()
{
    return argb(m3::green::darkColor);
}
QColor barRed()
{
    return argb(m3::errorPalette::tone60);
}
QColor barRedDull()
{
    return argb(m3::errorPalette::tone35);
}
QColor barRedText()
{
    return argb(m3::errorPalette::tone80);
}

// Replaces the alpha and does not multiply it: a half-transparent colour passed with 1.0 comes
// back opaque. Values outside 0 to 1 are clamped, so 1.5 acts as 1.0. The colour is taken by
// value, leaving the caller's own unchanged.
QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(float(std::clamp(alpha, 0.0, 1.0)));
    return color;
}

} // namespace theme
} // namespace nuv
