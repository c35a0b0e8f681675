#pragma once

// The application's look: the Material 3 colours of the seed 0xFF8F5527 (see
// theme_colors.h, generated), the font "Onest" with its fallbacks and the
// tooltip delay. applyAppTheme sets them on the application once; widgets
// take their colours by role from namespace theme.

#include <QColor>
#include <QFont>
#include <QStringList>

class QApplication;

namespace nuv {

// The palette, font, style and tooltip delay of the whole application.
void applyAppTheme(QApplication &application);

namespace theme {

// Tooltips appear after this wait (milliseconds).
inline constexpr int kTooltipDelayMs = 450;

// "Onest", then "Segoe UI", "SF Pro Text", "Tahoma" (always on Windows, and
// under wine) and "Arial".
QStringList fontFamilies();
// Whether the embedded Onest font was registered.
bool onestAvailable();
// The application font in a pixel size and weight.
QFont font(qreal pixelSize, QFont::Weight weight = QFont::Normal);

// ---- Colours by role (light workspace) --------------------------------

QColor primary();            // the warm brown: filled buttons, selection, active outline
QColor onPrimary();          // text on primary
QColor primaryContainer();   // light brown tint
QColor onPrimaryContainer(); // dark brown text on a tint
QColor windowBackground();   // behind the panels
QColor panelBackground();    // panels and the document
QColor surfaceLow();         // light grey-beige grounds (segment tiles, chips)
QColor surfaceHigh();        // tracks, hovered grounds
QColor text();               // body text
QColor textMuted();          // secondary text, section titles
QColor textFaint();          // hints, counters
QColor outline();            // visible outlines
QColor outlineFaint();       // thin panel outlines and dividers
QColor disabled();           // disabled content
QColor destructive();        // red: delete, stop, errors
QColor errorContainer();     // light red ground
QColor onErrorContainer();   // red text on it
QColor amber();              // bright amber: a starting server, spinners
QColor amberText();          // dark amber text
QColor amberContainer();     // light amber ground
QColor green();              // the ready mark
QColor teal();               // the interviewer
QColor purple();             // every other identified speaker
QColor speakerGrey();        // an undetermined speaker

// ---- The dark top and bottom bars ---------------------------------------

QColor barBackground(); // the dark ground
QColor barSurface();    // chips and tracks on it
QColor barOutline();    // faint outlines on it
QColor barText();       // near-white
QColor barTextMuted();  // dimmer text on it
QColor barGreen();      // the ready mark with its glow
QColor barRed();        // the error mark
QColor barRedDull();    // the not-connected mark
QColor barRedText();    // light red text of "Повторить"

// The colour with an alpha (0..1).
QColor withAlpha(QColor color, qreal alpha);

} // namespace theme
} // namespace nuv
