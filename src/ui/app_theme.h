#pragma once

class QApplication;

namespace nuv {

// The application's look: colours, font and tooltip delay.
void applyAppTheme(QApplication &application);

} // namespace nuv
