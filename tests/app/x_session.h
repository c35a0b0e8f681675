#pragma once

// A private X server (Xvfb, no window manager) and a client connection that
// acts as the operator and the window manager would: it finds a program's
// top-level windows by title, moves the pointer, clicks, presses keys (XTEST),
// reads the screen's pixels and asks a window to close (WM_DELETE_WINDOW).

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

struct xcb_connection_t;

namespace nuv::test {

class XSession {
public:
    // Starts Xvfb on a display number of its own; none when Xvfb cannot be
    // started or does not answer.
    static std::unique_ptr<XSession> start();
    ~XSession();

    XSession(const XSession &) = delete;
    XSession &operator=(const XSession &) = delete;

    // ":N", for the DISPLAY of the programs started on it.
    QString display() const { return display_; }

    // The first mapped top-level window whose title is `title`.
    std::optional<std::uint32_t> findWindow(const QString &title);
    // The window that has the keyboard (the X input focus); none when the
    // focus follows the pointer.
    std::optional<std::uint32_t> focusedWindow();
    // The titles of the mapped top-level windows, for a failure's message.
    QStringList mappedTitles();
    // The uppermost mapped top-level window over a place of the screen (the
    // one a click there goes to: a pop-up menu once it is on the screen).
    std::optional<std::uint32_t> windowAt(int x, int y);

    // The colour (0xRRGGBB) of a pixel of the screen; none when the screen
    // could not be read.
    std::optional<std::uint32_t> pixel(int x, int y);

    void click(int x, int y);
    // A key by its X keysym (0xff09 Tab, 0x20 space, 0xff1b Escape), with
    // another one held down around it (0xffe1 Shift).
    void key(std::uint32_t keysym, std::optional<std::uint32_t> held = std::nullopt);
    // What the window manager sends when the window's close button is pressed.
    void askToClose(std::uint32_t window);

private:
    XSession(QString display, std::unique_ptr<QProcess> server, xcb_connection_t *connection);
    std::uint32_t atom(const char *name);
    QString titleOf(std::uint32_t window);
    std::optional<std::uint8_t> keycodeOf(std::uint32_t keysym);
    void fake(std::uint8_t type, std::uint8_t detail, int x = 0, int y = 0);

    QString display_;
    std::unique_ptr<QProcess> server_;
    xcb_connection_t *connection_;
    std::uint32_t root_;
};

} // namespace nuv::test
