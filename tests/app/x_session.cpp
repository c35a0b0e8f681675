/*
 * Runs a virtual X server for one test session and plays the part of the person at the screen over
 * a plain xcb connection. The session's factory tries display numbers until a server answers, then
 * hands process and connection to the session, whose destructor ends both. Window lookups ask the
 * server afresh on each call, so they show the screen as it is at that moment. Input and close
 * requests are sent without waiting for their effect; a caller has to wait for the result itself.
 */
#include "app/x_session.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace nuv::test {

namespace {

// How long one display number may take to answer; each attempt in start() gets this limit anew.
constexpr int kServerStartLimitMs = 10000;

// Owns a reply that xcb allocated with malloc, so early returns and loop skips release it too. A
// null reply, which is how a failed request shows here, tests false and is harmless to free. Don't
// copy one: both copies would free the same block.
template <typename Reply> struct Freed {
    Reply *reply;
    ~Freed() { std::free(reply); }
    Reply *operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

} // namespace

std::unique_ptr<XSession> XSession::start()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        return nullptr;
    // A display number apart from the usual ones and from other test
    // programs running at the same time; a taken one is skipped.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Gives 200 to 899. With process id 1000 the first attempt takes 200 + 1000 % 700 = 500,
        // the second 200 + 1037 % 700 = 537. As 37 and 700 share no factor, the 20 attempts try 20
        // different numbers.
        const int number = 200 + int((::getpid() + attempt * 37) % 700);
        if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
            continue;
        const QString display = QStringLiteral(":%1").arg(number);
        auto server = std::make_unique<QProcess>();
        server->setProgram(xvfb);
        server->setArguments({display, QStringLiteral("-screen"), QStringLiteral("0"),
                              QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                              QStringLiteral("tcp")});
        server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server->setStandardOutputFile(QProcess::nullDevice());
        server->start();
        if (!server->waitForStarted())
            continue;
        const QDeadlineTimer deadline(kServerStartLimitMs);
        while (!deadline.hasExpired() && server->state() == QProcess::Running) {
            // The process runs before it accepts clients, so connecting is repeated every 50 ms.
            // xcb_connect returns an object even on failure, which must be checked for an error
            // and still be disconnected.
            xcb_connection_t *connection = xcb_connect(display.toLatin1().constData(), nullptr);
            if (!xcb_connection_has_error(connection))
                return std::unique_ptr<XSession>(new XSession(display, std::move(server), connection));
            xcb_disconnect(connection);
            QThread::msleep(50);
        }
        // Reap this server before the next attempt replaces it.
        server->kill();
        server->waitForFinished();
    }
    return nullptr;
}

// Takes over the connection as well as the process. The root window is that of the first screen,
// the one start() defines.
XSession::XSession(QString display, std::unique_ptr<QProcess> server, xcb_connection_t *connection)
    : display_(std::move(display))
    , server_(std::move(server))
    , connection_(connection)
    , root_(xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root)
{
}

XSession::~XSession()
{
    // The client leaves while its server still runs; the server then gets five seconds to end by
    // itself before it is killed.
    xcb_disconnect(connection_);
    server_->terminate();
    if (!server_->waitForFinished(5000)) {
        server_->kill();
        server_->waitForFinished();
    }
}

std::uint32_t XSession::atom(const char *name)
{
    // The 0 asks the server to create a name it doesn't know yet, so XCB_ATOM_NONE comes back just
    // when the request fails.
    Freed<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name), nullptr)};
    return reply ? std::uint32_t(reply->atom) : std::uint32_t(XCB_ATOM_NONE);
}

QString XSession::titleOf(std::uint32_t window)
{
    // The length limit counts 4-byte units: 1024 of them allow 4096 bytes of title. A window
    // without this property, or with one of another type, yields a length of zero and so an empty
    // title.
    Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 1024),
        nullptr)};
    if (!reply || xcb_get_property_value_length(reply.reply) == 0)
        return {};
    return QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(reply.reply)),
                             xcb_get_property_value_length(reply.reply));
}

QStringList XSession::mappedTitles()
{
    QStringList titles;
    Freed<xcb_query_tree_reply_t> tree{
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr)};
    if (!tree)
        return titles;
    const xcb_window_t *children = xcb_query_tree_children(tree.reply);
    for (int i = 0; i < xcb_query_tree_children_length(tree.reply); ++i) {
        Freed<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, children[i]), nullptr)};
        // A window may be destroyed between the tree query and this one; its reply is then null
        // and it is skipped.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        if (const QString title = titleOf(children[i]); !title.isEmpty())
            titles.append(title);
    }
    return titles;
}

// With no window manager to reparent them, top-level windows are direct children of the root. They
// are searched from the bottom of the stack up, so of two equal titles the lower window wins.
std::optional<std::uint32_t> XSession::findWindow(const QString &title)
{
    Freed<xcb_query_tree_reply_t> tree{
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr)};
    if (!tree)
        return std::nullopt;
    const xcb_window_t *children = xcb_query_tree_children(tree.reply);
    for (int i = 0; i < xcb_query_tree_children_length(tree.reply); ++i) {
        Freed<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, children[i]), nullptr)};
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && titleOf(children[i]) == title)
            return children[i];
    }
    return std::nullopt;
}

std::optional<std::uint32_t> XSession::windowAt(int x, int y)
{
    Freed<xcb_query_tree_reply_t> tree{
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr)};
    if (!tree)
        return std::nullopt;
    // The children of the root come from the bottom of the stack to its top.
    const xcb_window_t *children = xcb_query_tree_children(tree.reply);
    for (int i = xcb_query_tree_children_length(tree.reply) - 1; i >= 0; --i) {
        Freed<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, children[i]), nullptr)};
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        Freed<xcb_get_geometry_reply_t> geometry{
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, children[i]), nullptr)};
        if (!geometry)
            continue;
        const int left = geometry->x;
        const int top = geometry->y;
        // The position is the outer corner of the border, while width and height exclude it. A
        // window at x 100, 200 wide with a border of 1, covers x 100 to 301: 100 + 200 + 2 = 302
        // is already outside.
        const int outside = 2 * geometry->border_width;
        if (x >= left && y >= top && x < left + geometry->width + outside
            && y < top + geometry->height + outside)
            return children[i];
    }
    return std::nullopt;
}

std::optional<std::uint32_t> XSession::focusedWindow()
{
    Freed<xcb_get_input_focus_reply_t> reply{
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)};
    if (!reply || reply->focus == XCB_NONE || reply->focus == XCB_INPUT_FOCUS_POINTER_ROOT)
        return std::nullopt;
    // Returned as the server reports it, without a climb to the top-level window, should a child
    // hold the focus.
    return reply->focus;
}

std::optional<std::uint32_t> XSession::pixel(int x, int y)
{
    // Reading from the root includes the windows shown above it. A place off the screen makes the
    // request fail, which ends as no value.
    Freed<xcb_get_image_reply_t> image{
        xcb_get_image_reply(connection_,
                            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(x),
                                          std::int16_t(y), 1, 1, ~0u),
                            nullptr)};
    // The server's screen has a depth of 24 in 32-bit pixels (see start()).
    if (!image || image->depth != 24 || xcb_get_image_data_length(image.reply) != 4
        || xcb_get_setup(connection_)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return std::nullopt;
    const std::uint8_t *data = xcb_get_image_data(image.reply);
    // Least significant byte first means blue, green, red, then an unused byte: 0x10 0x20 0x30
    // becomes 0x302010.
    return std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 | std::uint32_t(data[2]) << 16;
}

void XSession::fake(std::uint8_t type, std::uint8_t detail, int x, int y)
{
    // The position matters for motion, where detail 0 makes it absolute; buttons and keys act
    // wherever pointer and focus are.
    xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, root_, std::int16_t(x), std::int16_t(y),
                        0);
    // xcb buffers requests, so without the flush the event could stay in this process.
    xcb_flush(connection_);
}

void XSession::click(int x, int y)
{
    // The button events carry no position of their own, so the pointer has to get there first.
    fake(XCB_MOTION_NOTIFY, 0, x, y);
    fake(XCB_BUTTON_PRESS, 1);
    fake(XCB_BUTTON_RELEASE, 1);
}

std::optional<std::uint8_t> XSession::keycodeOf(std::uint32_t keysym)
{
    const xcb_setup_t *setup = xcb_get_setup(connection_);
    // Keycodes lie within 8 to 255, so the count is at most 248 and fits the request's byte.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Freed<xcb_get_keyboard_mapping_reply_t> mapping{xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, std::uint8_t(count)),
        nullptr)};
    if (!mapping)
        return std::nullopt;
    const xcb_keysym_t *keysyms = xcb_get_keyboard_mapping_keysyms(mapping.reply);
    const int perCode = mapping->keysyms_per_keycode;
    for (int code = 0; code < count; ++code) {
        for (int i = 0; i < perCode; ++i) {
            // Each keycode has a row of perCode keysyms, one per modifier level. A match in a
            // shifted column still returns the bare keycode, so the caller must hold Shift itself.
            // With a lowest keycode of 8, row 15 is keycode 23.
            if (keysyms[code * perCode + i] == keysym)
                return std::uint8_t(setup->min_keycode + code);
        }
    }
    return std::nullopt;
}

void XSession::key(std::uint32_t keysym, std::optional<std::uint32_t> held)
{
    const std::optional<std::uint8_t> code = keycodeOf(keysym);
    const std::optional<std::uint8_t> heldCode = held ? keycodeOf(*held) : std::nullopt;
    // Both codes are settled before anything is pressed, so an unknown keysym sends nothing and
    // leaves no key down.
    if (!code || (held && !heldCode))
        return;
    if (heldCode)
        fake(XCB_KEY_PRESS, *heldCode);
    fake(XCB_KEY_PRESS, *code);
    fake(XCB_KEY_RELEASE, *code);
    // Released last, so that the held key spans both the press and the release of the other.
    if (heldCode)
        fake(XCB_KEY_RELEASE, *heldCode);
}

void XSession::askToClose(std::uint32_t window)
{
    // Zeroed because the whole 32-byte event is sent, unused fields included.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // An empty event mask delivers the message to the client that created the window. It is a
    // request, and the program decides how to answer it.
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    xcb_flush(connection_);
}

} // namespace nuv::test
